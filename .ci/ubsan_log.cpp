// Preloaded into the sanitized test run after the sanitizer runtimes: sends UndefinedBehaviorSanitizer's
// reports to files ($QUARL_UBSAN_LOG_PATH.<pid>).  With AddressSanitizer's runtime loaded first, UBSan's own
// call that applies log_path from UBSAN_OPTIONS binds to ASan's copy of it, so its reports would only reach
// stderr, and a report made in a subprocess whose output a test captures would pass unseen.  This calls
// UBSan's own copy.
#include <dlfcn.h>
#include <cstdlib>

namespace {

__attribute__((constructor)) void ubsan_reports_to_files() {
    const char* path = std::getenv("QUARL_UBSAN_LOG_PATH");
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY);
    if (!path || !ubsan) return;
    using SetReportPath = void (*)(const char*);
    if (auto set_report_path = reinterpret_cast<SetReportPath>(dlsym(ubsan, "__sanitizer_set_report_path")))
        set_report_path(path);
}

}  // namespace
