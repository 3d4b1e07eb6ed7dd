// vornlint: checks the literal formats of WriteToLog calls in C and C++
// sources against their arguments, with the type sizes of a chosen target.
//
//   vornlint [--target TRIPLE] [-p BUILD_DIR] [-I DIR] [-D NAME[=VALUE]] ... FILE... [-- FLAGS]
//
// Reports are "file:line:col: error|warning: ..." lines on standard output,
// each followed by a "note:" line when the call is written in a macro.
// Exit status: 0 clean (warnings allowed), 1 an error was found, 2 bad usage
// or a file that does not parse.
#include <clang-c/CXCompilationDatabase.h>
#include <clang-c/Index.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "calls.h"

#ifndef VORNLINT_VERSION
#define VORNLINT_VERSION "0"
#endif

namespace {

// Goes to standard output for --help, and to standard error after the message of a usage error.
const char kUsage[] =
    "usage: vornlint [options] FILE... [-- COMPILER-FLAGS...]\n"
    "Checks the formats of WriteToLog calls against their arguments.\n"
    "  --target TRIPLE   type sizes of this target, as the compiler takes it\n"
    "                    (i686-linux-gnu, powerpc-linux-gnu; default: this machine)\n"
    "  -p DIR            take each file's flags from DIR/compile_commands.json\n"
    "  -I DIR, -D NAME[=VALUE], -U NAME, -include FILE, -isystem DIR, -std=STD, -x LANG\n"
    "                    passed to the parser like the compiler's; so is every flag after --\n"
    "  -h, --help, --version\n";

// Returns 2, the status for bad usage, so main can return the call directly. A null arg leaves out
// the colon and the word after it.
int usage_error(const char *what, const char *arg) {
  fprintf(stderr, "vornlint: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
  return 2;
}

// Takes over the CXString: the text is copied out before the string is disposed, so callers must
// not dispose it again. A null C string becomes an empty one.
std::string text_of(CXString s) {
  const char *c = clang_getCString(s);
  std::string out = c ? c : "";
  clang_disposeString(s);
  return out;
}

bool is_cxx(const std::string &file, const std::vector<std::string> &flags) {
  // The first -x with a separate value decides and the file name is then ignored; the prefix test
  // also accepts values such as c++-header.
  for (size_t i = 0; i + 1 < flags.size(); i++)
    if (flags[i] == "-x") return flags[i + 1].find("c++") == 0;
  // The comparison is case-sensitive, so "a.C" counts as C++ and "a.c" does not.
  for (const char *ext : {".cpp", ".cc", ".cxx", ".C", ".hpp"})
    if (file.size() > strlen(ext) && file.compare(file.size() - strlen(ext), strlen(ext), ext) == 0)
      return true;
  return false;
}

// A cross compiler named TRIPLE-gcc (or -g++, -cc, -c++, -clang) builds for
// TRIPLE.
std::string triple_of_compiler(const std::string &compiler) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string base = compiler.substr(compiler.rfind('/') + 1);
  for (const char *tool : {"-gcc", "-g++", "-cc", "-c++", "-clang", "-clang++"}) {
    size_t at = base.rfind(tool);
    // The part before the tool must itself hold a dash to count as a triple. In
    // "powerpc-linux-gnu-gcc" the tool starts at 17 and the first dash is at 7, which gives
    // "powerpc-linux-gnu"; in "my-gcc" both are at 2, so nothing is taken.
    if (at != std::string::npos && at > 0 && base.find('-') < at) return base.substr(0, at);
  }
  return "";
}

// The flags of `file` in a compilation database, without the compiler, the
// source, the output and -c. False if the database has no entry for it.
bool database_flags(CXCompilationDatabase db, const std::string &file,
                    std::vector<std::string> &flags, std::string &triple) {
  CXCompileCommands commands = clang_CompilationDatabase_getCompileCommands(db, file.c_str());
  if (!commands || clang_CompileCommands_getSize(commands) == 0) {
    if (commands) clang_CompileCommands_dispose(commands);
    return false;
  }
  // A file built several times has several entries; the first one decides.
  CXCompileCommand command = clang_CompileCommands_getCommand(commands, 0);
  // Relative paths in the entry, such as -I../include, are meant from the directory the build ran
  // in.
  flags.push_back("-working-directory");
  flags.push_back(text_of(clang_CompileCommand_getDirectory(command)));
  std::string source = text_of(clang_CompileCommand_getFilename(command));
  unsigned n = clang_CompileCommand_getNumArgs(command);
  for (unsigned i = 1; i < n; i++) {
    std::string arg = text_of(clang_CompileCommand_getArg(command, i));
    // These options take the next word as their value, so both words are dropped.
    if (arg == "-o" || arg == "-MF" || arg == "-MT" || arg == "-MQ") {
      i++;
      continue;
    }
    // The source is dropped because lint hands the file to the parser separately.
    if (arg == "-c" || arg == source || arg == "-MD" || arg == "-MMD") continue;
    flags.push_back(arg);
  }
  // The compiler's name must be read before the commands are disposed, since command belongs to
  // them.
  if (n > 0) triple = triple_of_compiler(text_of(clang_CompileCommand_getArg(command, 0)));
  clang_CompileCommands_dispose(commands);
  return true;
}

// The flag a driver diagnostic names when clang does not know it ("unknown
// argument: '-mindirect-branch=thunk'", "unknown argument '-fanalyzer'; did
// you mean ...", "unsupported option '-mfoo' for target ..."), else "".
std::string unknown_flag(const std::string &message) {
  for (const char *lead : {"unknown argument", "unsupported option"}) {
    if (message.compare(0, strlen(lead), lead) != 0) continue;
    size_t open = message.find('\'', strlen(lead));
    size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
    if (close != std::string::npos) return message.substr(open + 1, close - open - 1);
  }
  return "";
}

// Drops the flags the parser does not know, such as GCC's own (-fanalyzer) in
// a GCC build's compile_commands.json, with a note for each, as checkers of
// the clang family do: they change what the compiler does, not what the
// source means.
void drop_unknown_flags(CXIndex index, const std::string &file, std::vector<std::string> &flags) {
  static const char kEmpty[] = "\n";
  const char *name = is_cxx(file, flags) ? "vornlint-flags.cpp" : "vornlint-flags.c";
  for (int round = 0; round < 8; round++) {
    std::vector<const char *> args;
    for (const std::string &f : flags) args.push_back(f.c_str());
    CXUnsavedFile probe{name, kEmpty, sizeof kEmpty - 1};
    CXTranslationUnit unit = nullptr;
    if (clang_parseTranslationUnit2(index, name, args.data(), static_cast<int>(args.size()), &probe,
                                    1, CXTranslationUnit_None, &unit) != CXError_Success)
      return;
    std::vector<std::string> unknown;
    for (unsigned i = 0, n = clang_getNumDiagnostics(unit); i < n; i++) {
      CXDiagnostic d = clang_getDiagnostic(unit, i);
      std::string flag = unknown_flag(text_of(clang_getDiagnosticSpelling(d)));
      if (!flag.empty()) unknown.push_back(flag);
      clang_disposeDiagnostic(d);
    }
    clang_disposeTranslationUnit(unit);
    size_t before = flags.size();
    for (const std::string &flag : unknown) {
      for (size_t i = 0; i < flags.size(); i++) {
        if (flags[i] != flag) continue;
        fprintf(stderr, "vornlint: %s: note: left out '%s', a flag the parser does not know\n",
                file.c_str(), flag.c_str());
        flags.erase(flags.begin() + static_cast<long>(i));
        break;
      }
    }
    if (flags.size() == before) return;
  }
}

// Parses and checks one file; returns its exit status.
int lint(CXIndex index, const std::string &file, std::vector<std::string> flags,
         const std::string &triple) {
  if (!triple.empty()) {
    flags.push_back("-target");
    flags.push_back(triple);
  }
  drop_unknown_flags(index, file, flags);
  std::vector<const char *> args;
  for (const std::string &f : flags) args.push_back(f.c_str());

  vorn::format::Sizes sizes;
  CXTypeKind wchar_kind = CXType_Int;
  if (!target_sizes(index, args, is_cxx(file, flags), sizes, wchar_kind)) {
    fprintf(stderr, "vornlint: %s: the parser does not take these flags%s%s\n", file.c_str(),
            triple.empty() ? "" : " or the target ", triple.c_str());
    return 2;
  }
  CXTranslationUnit unit = nullptr;
  CXErrorCode code =
      clang_parseTranslationUnit2(index, file.c_str(), args.data(), static_cast<int>(args.size()),
                                  nullptr, 0, CXTranslationUnit_DetailedPreprocessingRecord, &unit);
  if (code != CXError_Success || !unit) {
    fprintf(stderr, "vornlint: %s: cannot be parsed (a missing or unreadable file?)\n",
            file.c_str());
    return 2;
  }
  bool broken = false;
  for (unsigned i = 0, n = clang_getNumDiagnostics(unit); i < n; i++) {
    CXDiagnostic d = clang_getDiagnostic(unit, i);
    if (clang_getDiagnosticSeverity(d) >= CXDiagnostic_Error) {
      fprintf(stderr, "%s\n",
              text_of(clang_formatDiagnostic(d, clang_defaultDiagnosticDisplayOptions())).c_str());
      broken = true;
    }
    clang_disposeDiagnostic(d);
  }
  if (broken) {
    fprintf(stderr,
            "vornlint: %s: does not parse; give it the flags of its build (-I, -D, -p DIR)\n",
            file.c_str());
    clang_disposeTranslationUnit(unit);
    return 2;
  }
  int status = 0;
  for (const Finding &f : check_unit(unit, sizes, wchar_kind)) {
    printf("%s:%u:%u: %s: %s\n", f.file.c_str(), f.line, f.column,
           f.note    ? "note"
           : f.error ? "error"
                     : "warning",
           f.message.c_str());
    if (f.error) status = 1;
  }
  clang_disposeTranslationUnit(unit);
  return status;
}

} // namespace

// Reads the whole command line first, then opens the database if one is named, then lints the
// files in turn. A file that fails does not stop the ones after it.
int main(int argc, char **argv) {
  std::string triple, database;
  std::vector<std::string> flags, files;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Takes the next word as an option's value and moves i past it, so the loop does not read it
    // again; null when no word is left.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      printf("vornlint %s (%s)\n", VORNLINT_VERSION, text_of(clang_getClangVersion()).c_str());
      return 0;
    } else if (arg == "--target" || arg.rfind("--target=", 0) == 0) {
      // The 9 skips "--target=". An empty value is refused just like a missing one.
      const char *v = arg == "--target" ? value("--target") : argv[i] + 9;
      if (!v || !*v) return usage_error("--target needs a triple", nullptr);
      triple = v;
    } else if (arg == "-p") {
      const char *v = value("-p");
      if (!v) return usage_error("-p needs a build directory", nullptr);
      database = v;
    } else if (arg == "--") {
      // Uses up the remaining words, which also ends the outer loop, so source files must come
      // before the --.
      for (i++; i < argc; i++) flags.push_back(argv[i]);
    } else if (arg == "-I" || arg == "-D" || arg == "-U" || arg == "-include" ||
               arg == "-isystem" || arg == "-x") {
      const char *v = value(arg.c_str());
      if (!v) return usage_error("missing value after", arg.c_str());
      // Option and value stay two words, the form in which is_cxx looks for -x.
      flags.push_back(arg);
      flags.push_back(v);
    } else if (arg.rfind("-I", 0) == 0 || arg.rfind("-D", 0) == 0 || arg.rfind("-U", 0) == 0 ||
               arg.rfind("-std=", 0) == 0) {
      flags.push_back(arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not caught here and counts as a file name.
      return usage_error("unknown option (put compiler flags after --)", arg.c_str());
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage_error("no source file given", nullptr);

  CXCompilationDatabase db = nullptr;
  if (!database.empty()) {
    // A path to the file itself names its directory.
    const std::string suffix = "compile_commands.json";
    // "build/compile_commands.json" becomes "build/", and the bare file name becomes ".".
    if (database.size() >= suffix.size() &&
        database.compare(database.size() - suffix.size(), suffix.size(), suffix) == 0)
      database = database.size() == suffix.size()
                     ? "."
                     : database.substr(0, database.size() - suffix.size());
    CXCompilationDatabase_Error error;
    db = clang_CompilationDatabase_fromDirectory(database.c_str(), &error);
    if (error != CXCompilationDatabase_NoError) {
      fprintf(stderr, "vornlint: %s: no readable compile_commands.json\n", database.c_str());
      return 2;
    }
  }

  // The second 0 keeps libclang from printing diagnostics itself; lint prints the errors.
  CXIndex index = clang_createIndex(0, 0);
  int status = 0;
  for (const std::string &file : files) {
    std::vector<std::string> file_flags;
    std::string file_triple = triple;
    std::string parsed = file;
    if (db) {
      // The database is searched by absolute path. realpath gives null for a file that does not
      // exist, which then counts as not found.
      char *full = realpath(file.c_str(), nullptr);
      std::string guessed;
      bool found = full && database_flags(db, full, file_flags, guessed);
      // The flags hold the build's working directory, from which the file is
      // no longer at a name relative to ours.
      if (found) parsed = full;
      // parsed already holds its own copy of the path, and free accepts null.
      free(full);
      if (!found) {
        fprintf(stderr, "vornlint: %s: not in %s/compile_commands.json\n", file.c_str(),
                database.c_str());
        status = 2;
        continue;
      }
      // A --target on the command line wins over the triple guessed from the compiler's name.
      if (file_triple.empty()) file_triple = guessed;
    }
    // The user's flags come after the database's, so a later -D or -U can change what the build
    // defined.
    file_flags.insert(file_flags.end(), flags.begin(), flags.end());
    int s = lint(index, parsed, file_flags, file_triple);
    // Keeps the worst status: files that return 1, 0 and 2 make the program exit with 2.
    if (s > status) status = s;
  }
  clang_disposeIndex(index);
  if (db) clang_CompilationDatabase_dispose(db);
  return status;
}
