// LeakSanitizer's list of allocations that are not ours to free, built into the programs that
// reach them (the tests, the fuzz targets, the seed writer, and panelshow itself in the sanitizer
// build), so it holds however they are run. Unused without the sanitizers.

extern "C" const char* __lsan_default_suppressions()
{
    // Each is matched by its library's file name, which LeakSanitizer knows without a
    // symbolizer; a function's name needs one (llvm-symbolizer, which a bare machine lacks).
    // x265, libheif's HEVC encoder (used only to make fixtures and seeds), keeps a few blocks
    // of every encoder it opens, allocated in the library itself.
    // libheif 1.15's AV1 decoder plugin keeps the dav1d data of a frame dav1d refuses (40 bytes
    // a failed decode). dav1d has no frame pointers, so the stack the fast unwinder sees ends
    // in the library.
    return "leak:libx265.so\n"
           "leak:libdav1d.so\n";
}

// Matched suppressions are not listed at exit: a run's standard error is what the tests compare.
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
