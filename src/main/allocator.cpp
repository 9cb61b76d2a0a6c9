// jemalloc's settings for the daemon, compiled into the executable that links jemalloc
// (CMake option QUOR_JEMALLOC). jemalloc reads this string when it initialises, before
// main; MALLOC_CONF in the environment is read after it and can still override it.
// Figures: bench/run --only memory, which runs the same daemon on glibc's malloc beside it.
//
// background_thread, max_background_threads:1   one extra thread purges on time, so the
//     memory of a big request goes back while the daemon is idle (without it jemalloc
//     purges only while it allocates);
// dirty_decay_ms:500, muzzy_decay_ms:0   freed pages go back to the system (MADV_DONTNEED:
//     RSS drops) within about half a second of their last use. With 0 the snapshot route
//     ran about 3x slower than on glibc's malloc; with 1000, pages another worker's arena
//     had not given back yet raised the peak of graph persists in a row to 6x the body;
// lg_extent_max_active_fit:10   a freed extent up to 1024x (default 64x) the request may
//     be split for it: with the default, the event list kept taking fresh pages (about 9x
//     the page faults of glibc's malloc and a fifth fewer answers per second).
extern "C" {
[[gnu::used]] const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:500,muzzy_decay_ms:0,"
    "lg_extent_max_active_fit:10";
}
