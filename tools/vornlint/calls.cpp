// Finds the WriteToLog calls in libclang's tree and describes their
// arguments for check_format.
#include "calls.h"

#include <algorithm>

#include "check.h"
#include "literal.h"

using vorn::format::Given;

namespace {

std::string text_of(CXString s) {
  const char *c = clang_getCString(s);
  std::string out = c ? c : "";
  clang_disposeString(s);
  return out;
}

// The expression under implicit conversions and parentheses.
CXCursor unwrap(CXCursor c) {
  for (;;) {
    CXCursorKind kind = clang_getCursorKind(c);
    if (kind != CXCursor_UnexposedExpr && kind != CXCursor_ParenExpr) return c;
    CXCursor child = clang_getNullCursor();
    clang_visitChildren(
        c,
        [](CXCursor ch, CXCursor, CXClientData d) {
          *static_cast<CXCursor *>(d) = ch;
          return CXChildVisit_Break;
        },
        &child);
    if (clang_Cursor_isNull(child)) return c;
    c = child;
  }
}

CXCursor first_child(CXCursor c) {
  CXCursor child = clang_getNullCursor();
  clang_visitChildren(
      c,
      [](CXCursor ch, CXCursor, CXClientData d) {
        *static_cast<CXCursor *>(d) = ch;
        return CXChildVisit_Break;
      },
      &child);
  return child;
}

bool is_debug_protocol(CXType type) {
  type = clang_getCanonicalType(type);
  if (type.kind == CXType_Pointer) type = clang_getCanonicalType(clang_getPointeeType(type));
  CXCursor decl = clang_getTypeDeclaration(type);
  if (clang_Cursor_isNull(decl)) return false;
  std::string name = text_of(clang_getTypeSpelling(clang_getCursorType(decl)));
  return name == "DebugProtocol" || name == "struct DebugProtocol";
}

// The function a call names, under parentheses, implicit conversions and a
// * or & of the function: (debug->WriteToLog)(...) and (*debug->WriteToLog)(...)
// call what debug->WriteToLog(...) calls.
CXCursor callee_of(CXCursor call) {
  CXCursor c = unwrap(first_child(call));
  while (clang_getCursorKind(c) == CXCursor_UnaryOperator) c = unwrap(first_child(c));
  return c;
}

// Whether a call's callee is one of the WriteToLog operations.
bool calls_write_to_log(CXCursor call) {
  CXCursor callee = callee_of(call);
  CXCursor target = clang_getCursorReferenced(callee);
  if (text_of(clang_getCursorSpelling(target)) != "WriteToLog") return false;
  if (clang_getCursorKind(callee) == CXCursor_DeclRefExpr)
    return clang_getCursorKind(target) == CXCursor_FunctionDecl &&
           clang_isFunctionTypeVariadic(clang_getCursorType(target));
  if (clang_getCursorKind(callee) != CXCursor_MemberRefExpr) return false;
  if (clang_getCursorKind(target) != CXCursor_FieldDecl) return false;
  return is_debug_protocol(clang_getCursorType(clang_getCursorSemanticParent(target)));
}

Argument describe(CXCursor arg, CXTypeKind wchar_kind) {
  // The type reaching "..." (promoted, arrays decayed), and the one written.
  CXType passed = clang_getCanonicalType(clang_getCursorType(arg));
  CXType written = clang_getCursorType(unwrap(arg));
  if (written.kind == CXType_ConstantArray || written.kind == CXType_IncompleteArray)
    written = clang_getCursorType(arg); // as it decays
  Argument a{{Given::other, 0}, text_of(clang_getTypeSpelling(written)), 0};
  long long size = clang_Type_getSizeOf(written);
  a.bytes = size > 0 ? static_cast<unsigned>(size) : 0;
  switch (passed.kind) {
  case CXType_Bool:
  case CXType_Char_U:
  case CXType_UChar:
  case CXType_Char16:
  case CXType_Char32:
  case CXType_UShort:
  case CXType_UInt:
  case CXType_ULong:
  case CXType_ULongLong:
  case CXType_Char_S:
  case CXType_SChar:
  case CXType_WChar:
  case CXType_Short:
  case CXType_Int:
  case CXType_Long:
  case CXType_LongLong:
  case CXType_Enum: {
    long long passed_size = clang_Type_getSizeOf(passed);
    a.given = {Given::integer, static_cast<unsigned>(passed_size < 4 ? 4 : passed_size)};
    break;
  }
  case CXType_Float:
  case CXType_Double:
    a.given.kind = Given::floating;
    break;
  case CXType_LongDouble:
    a.given.kind = Given::long_double;
    break;
  case CXType_NullPtr:
    a.given.kind = Given::null_pointer;
    break;
  case CXType_Pointer: {
    CXType pointee = clang_getCanonicalType(clang_getPointeeType(passed));
    if (pointee.kind == CXType_Char_S || pointee.kind == CXType_Char_U ||
        pointee.kind == CXType_SChar || pointee.kind == CXType_UChar)
      a.given.kind = Given::char_pointer;
    else if (pointee.kind == CXType_WChar || pointee.kind == wchar_kind)
      a.given.kind = Given::wchar_pointer;
    else
      a.given.kind = Given::other_pointer;
    break;
  }
  default:
    break;
  }
  return a;
}

void locate(CXCursor c, Finding &f) {
  CXFile file;
  clang_getSpellingLocation(clang_getCursorLocation(c), &file, &f.line, &f.column, nullptr);
  f.file = text_of(clang_getFileName(file));
}

// A macro use in the main file: where its name starts, and the macro.
struct Expansion {
  unsigned offset;
  std::string name;
  Finding definition; // where the macro is defined, for the note
};

struct Walk {
  const vorn::format::Sizes *sizes;
  CXTypeKind wchar_kind;
  CXTranslationUnit unit;
  std::vector<Expansion> expansions;
  std::vector<Finding> findings;
};

// Whether a location, or the macro use it comes from, is in the main file.
bool in_main_file(CXSourceLocation location, const Walk &walk) {
  CXFile file;
  unsigned line, column;
  clang_getExpansionLocation(location, &file, &line, &column, nullptr);
  return file && clang_Location_isFromMainFile(clang_getLocation(walk.unit, file, line, column));
}

// The macro whose body holds the call's WriteToLog, or null when that name
// is written in the main file itself (also as a macro's argument). A token
// of a macro's body is placed at the start of the macro's use.
const Expansion *macro_of(CXCursor call, const Walk &walk) {
  CXSourceLocation at = clang_getCursorLocation(callee_of(call));
  unsigned expansion, placed;
  clang_getExpansionLocation(at, nullptr, nullptr, nullptr, &expansion);
  clang_getSpellingLocation(at, nullptr, nullptr, nullptr, &placed);
  if (placed != expansion) return nullptr;
  for (const Expansion &e : walk.expansions)
    if (e.offset == expansion) return &e;
  return nullptr;
}

void check_arguments(CXCursor call, Walk &walk) {
  int count = clang_Cursor_getNumArguments(call);
  if (count < 3) return;
  CXCursor format = clang_Cursor_getArgument(call, 2);
  CXCursor literal = unwrap(format);
  Finding where;
  if (clang_getCursorKind(literal) != CXCursor_StringLiteral) {
    locate(format, where);
    where.error = false;
    where.message = "the format is not a string literal, so it cannot be checked";
    walk.findings.push_back(where);
    return;
  }
  std::u32string text;
  std::string spelling = text_of(clang_getCursorSpelling(literal));
  if (!decode_wide_literal(spelling, text)) {
    locate(literal, where);
    where.error = true;
    std::string prefix = spelling.substr(0, spelling.find('"'));
    where.message = prefix.empty() ? VORN_FORMAT_NARROW_LITERAL
                                   : "the format is a " + prefix +
                                         "\"...\" literal, not a wide one; write it as L\"...\"";
    walk.findings.push_back(where);
    return;
  }
  // vswprintf, and the C++ front end, read the format up to its first NUL.
  text.resize(std::min(text.size(), text.find(U'\0')));
  std::vector<CXCursor> cursors;
  std::vector<Argument> arguments;
  for (int i = 3; i < count; i++) {
    cursors.push_back(clang_Cursor_getArgument(call, static_cast<unsigned>(i)));
    arguments.push_back(describe(cursors.back(), walk.wchar_kind));
  }
  for (const Report &r : check_format(text, arguments, *walk.sizes)) {
    locate(r.argument < 0 ? literal : cursors[static_cast<size_t>(r.argument)], where);
    where.error = true;
    where.message = r.message;
    walk.findings.push_back(where);
  }
}

// Checks a call; when the call is written in a macro, each report is
// followed by a note that names the macro, as compilers note an expansion.
void check_call(CXCursor call, Walk &walk) {
  size_t first = walk.findings.size();
  check_arguments(call, walk);
  const Expansion *macro = macro_of(call, walk);
  if (!macro || walk.findings.size() == first) return;
  std::vector<Finding> noted(walk.findings.begin(), walk.findings.begin() + first);
  for (size_t i = first; i < walk.findings.size(); i++) {
    noted.push_back(walk.findings[i]);
    noted.push_back(macro->definition);
  }
  walk.findings = std::move(noted);
}

// Calls whose text is in the main file or in a macro used there.
CXChildVisitResult visit(CXCursor c, CXCursor, CXClientData data) {
  Walk &walk = *static_cast<Walk *>(data);
  if (clang_getCursorKind(c) == CXCursor_CallExpr &&
      in_main_file(clang_getCursorLocation(c), walk) && calls_write_to_log(c))
    check_call(c, walk);
  return CXChildVisit_Recurse;
}

// The macro uses written in the main file (the preprocessing record lists
// them among the unit's top-level cursors).
CXChildVisitResult find_expansions(CXCursor c, CXCursor, CXClientData data) {
  Walk &walk = *static_cast<Walk *>(data);
  if (clang_getCursorKind(c) != CXCursor_MacroExpansion ||
      !clang_Location_isFromMainFile(clang_getCursorLocation(c)))
    return CXChildVisit_Continue;
  Expansion e;
  clang_getSpellingLocation(clang_getCursorLocation(c), nullptr, nullptr, nullptr, &e.offset);
  e.name = text_of(clang_getCursorSpelling(c));
  locate(clang_getCursorReferenced(c), e.definition);
  e.definition.error = false;
  e.definition.note = true;
  e.definition.message = "expanded from macro '" + e.name + "'";
  walk.expansions.push_back(e);
  return CXChildVisit_Continue;
}

CXChildVisitResult size_of_var(CXCursor c, CXCursor, CXClientData data) {
  if (clang_getCursorKind(c) != CXCursor_VarDecl) return CXChildVisit_Continue;
  auto &out = *static_cast<std::vector<CXType> *>(data);
  out.push_back(clang_getCanonicalType(clang_getCursorType(c)));
  return CXChildVisit_Continue;
}

} // namespace

bool target_sizes(CXIndex index, const std::vector<const char *> &args, bool cxx,
                  vorn::format::Sizes &sizes, CXTypeKind &wchar_kind) {
  static const char kSource[] =
      "int a; long b; long long c; __INTMAX_TYPE__ d; __SIZE_TYPE__ e; __PTRDIFF_TYPE__ f;\n"
      "__WINT_TYPE__ g; __WCHAR_TYPE__ h;\n";
  const char *name = cxx ? "vornlint-sizes.cpp" : "vornlint-sizes.c";
  CXUnsavedFile file{name, kSource, sizeof kSource - 1};
  CXTranslationUnit unit = nullptr;
  if (clang_parseTranslationUnit2(index, name, args.data(), static_cast<int>(args.size()), &file, 1,
                                  CXTranslationUnit_None, &unit) != CXError_Success)
    return false;
  std::vector<CXType> types;
  clang_visitChildren(clang_getTranslationUnitCursor(unit), size_of_var, &types);
  bool ok = types.size() == 8;
  if (ok) {
    auto at = [&](int i) { return static_cast<unsigned>(clang_Type_getSizeOf(types[i])); };
    sizes = {at(0), at(1), at(2), at(3), at(4), at(5), at(6)};
    wchar_kind = types[7].kind;
  }
  clang_disposeTranslationUnit(unit);
  return ok;
}

std::vector<Finding> check_unit(CXTranslationUnit unit, const vorn::format::Sizes &sizes,
                                CXTypeKind wchar_kind) {
  Walk walk{&sizes, wchar_kind, unit, {}, {}};
  clang_visitChildren(clang_getTranslationUnitCursor(unit), find_expansions, &walk);
  clang_visitChildren(clang_getTranslationUnitCursor(unit), visit, &walk);
  return walk.findings;
}
