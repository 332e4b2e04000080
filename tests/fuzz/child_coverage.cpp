#include "child_coverage.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The linker's bounds of the counter sections; absent (null) in a build without them.
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
extern std::uint64_t __start___llvm_prf_cnts[] __attribute__((weak));
extern std::uint64_t __stop___llvm_prf_cnts[] __attribute__((weak));
}

namespace korvind_fuzz {

namespace {

template <typename T>
struct Counters {
    T *own = nullptr;
    std::size_t count = 0;
    T *shared = nullptr;

    void map(T *start, T *stop) {
        if (start == nullptr || stop == nullptr || stop <= start) return;
        own = start;
        count = static_cast<std::size_t>(stop - start);
        void *m = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared = m == MAP_FAILED ? nullptr : static_cast<T *>(m);
    }

    static void merge(T *into, const T *from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (from[i] > into[i]) into[i] = from[i];
    }

    void hand_back() const {
        if (shared != nullptr) merge(shared, own, count);
    }

    void take() const {
        if (shared == nullptr) return;
        merge(own, shared, count);
        std::memset(shared, 0, count * sizeof(T));
    }
};

Counters<std::uint8_t> fuzzer_counters;
Counters<std::uint64_t> profile_counters;

}  // namespace

void share_child_coverage() {
    if (fuzzer_counters.count != 0 || profile_counters.count != 0) return;
    fuzzer_counters.map(__start___sancov_cntrs, __stop___sancov_cntrs);
    profile_counters.map(__start___llvm_prf_cnts, __stop___llvm_prf_cnts);
}

void hand_back_coverage() {
    fuzzer_counters.hand_back();
    profile_counters.hand_back();
}

void take_child_coverage() {
    fuzzer_counters.take();
    profile_counters.take();
}

}  // namespace korvind_fuzz
