// A stand-in for a slow name server, loaded into a benchmark process with LD_PRELOAD: the system resolver's
// getaddrinfo answers the one name "pbx.bench.invalid" after 2 s with the bench simulator's address, without any
// query leaving the host; every other name goes to the real resolver untouched.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>

extern "C" {

// Looked for by the benchmark: a run without the stand-in would send the name to a real name server.
__attribute__((visibility("default"))) int tqc_slow_resolver_loaded = 1;

__attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service,
                                                       const struct addrinfo *hints, struct addrinfo **res)
{
    using Real = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, "pbx.bench.invalid") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return real("127.0.0.200", service, hints, res);
    }
    return real(node, service, hints, res);
}
}
