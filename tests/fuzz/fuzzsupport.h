#pragma once

// Shared pieces of the fuzz harnesses. Each harness is a plain function over
// bytes; in the fuzz build (TQC_FUZZ_ENGINE) one harness per program becomes
// libFuzzer's entry point, and the normal test suite replays the committed
// corpora through all of them (test_fuzzreplay).

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant is a finding: report it and abort, which libFuzzer
// records as a crash together with the input.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);                       \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// Process set-up both drivers share: a local time zone with daylight saving
// time, so the end-stamp arithmetic meets its transitions.
void fuzzSetUp();

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

int fuzzCdrLine(const uint8_t *data, size_t size);
int fuzzCdrAnswer(const uint8_t *data, size_t size);
int fuzzCmdLine(const uint8_t *data, size_t size);
int fuzzSettingsIni(const uint8_t *data, size_t size);
int fuzzSaltJson(const uint8_t *data, size_t size);
int fuzzControlMessage(const uint8_t *data, size_t size);

#ifdef TQC_FUZZ_ENGINE
#define TQC_FUZZ_ENTRY(harness)                                                                                        \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                                               \
    {                                                                                                                  \
        fuzzSetUp();                                                                                                   \
        return 0;                                                                                                      \
    }                                                                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                                            \
    {                                                                                                                  \
        return harness(data, size);                                                                                    \
    }
#else
#define TQC_FUZZ_ENTRY(harness)
#endif
