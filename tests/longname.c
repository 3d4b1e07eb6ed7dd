/* Entry points for module names as long as a file name may be. The host test
 * links lib<name>.so to this module, with <name> as built in (STEM_253 and
 * STEM_255 make file names of 253 and 255 characters). Each entry point
 * returns the length of the file name it belongs to. */
#define CONCAT(a, b) a##b
#define ENTRY(stem) CONCAT(stem, InitLinux)

unsigned int ENTRY(STEM_253)(void) { return 253; }
unsigned int ENTRY(STEM_255)(void) { return 255; }
