// Linked into the GUI test binaries of the sanitizer build only: turns off LeakSanitizer's
// check at exit there (AddressSanitizer and UBSan stay on). See tests/CMakeLists.txt.
extern "C" int __lsan_is_turned_off() { return 1; }
