// SPDX-License-Identifier: Apache-2.0
// Microbenchmarks of the profile service: lookups that hit, miss or get no key, and a full restart-and-walk, each with
// the heap allocations it makes.
#include "profile_service.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>

// Every heap allocation in the process passes through these, operator new included.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {
size_t gAllocations = 0;
}

extern "C" void *malloc(size_t size)
{
    ++gAllocations;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    ++gAllocations;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    ++gAllocations;
    return __libc_realloc(block, size);
}

namespace {

void set_boot_profile()
{
    gProfileMap["SAI_INIT_CONFIG_FILE"] = "config.bcm";
}

// Runs one call per iteration and reports the allocations it made, per call.
template <typename Call> void measure(benchmark::State &state, Call call)
{
    set_boot_profile();
    size_t before = gAllocations;
    for (auto _ : state)
        call();
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(gAllocations - before), benchmark::Counter::kAvgIterations);
}

void BM_profile_get_hit(benchmark::State &state)
{
    measure(state, [] { benchmark::DoNotOptimize(profile_get(0, "SAI_INIT_CONFIG_FILE")); });
}

void BM_profile_get_miss(benchmark::State &state)
{
    measure(state, [] { benchmark::DoNotOptimize(profile_get(0, "SAI_NUM_ECMP_MEMBERS")); });
}

void BM_profile_get_null(benchmark::State &state)
{
    measure(state, [] { benchmark::DoNotOptimize(profile_get(0, nullptr)); });
}

void BM_profile_walk(benchmark::State &state)
{
    measure(state, [] {
        profile_get_next(0, nullptr, nullptr);
        const char *key;
        const char *value;
        while (profile_get_next(0, &key, &value) == 0)
            benchmark::DoNotOptimize(value);
    });
}

BENCHMARK(BM_profile_get_hit);
BENCHMARK(BM_profile_get_miss);
BENCHMARK(BM_profile_get_null);
BENCHMARK(BM_profile_walk);

} // namespace

BENCHMARK_MAIN();
