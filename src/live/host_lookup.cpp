/*
 * Resolves a host name with glibc's asynchronous lookup and reports its end through one eventfd
 * shared by the whole process. start_lookup answers a numeric address at once or queues a request;
 * glibc's thread then raises the counter, and lookup_answer collects the result. The request
 * belongs to the HostLookup until it is answered or dropped.
 */
#include "live/host_lookup.h"

#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

// glibc reads and writes this while the lookup runs, so it stays at one heap address. The list
// points at its own block, and the block into host and hints: a copy would point into the
// original.
struct HostLookup::Request {
    std::string host;
    addrinfo hints{};
    gaicb block{};
    gaicb* list[1] = {&block};
};

namespace {

// Never closed: a lookup dropped but not cancelled may still tell of its end, from glibc's
// thread, at any time; a descriptor closed meanwhile could be another file by then.
int ready_fd()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// Called on a thread of glibc's when a lookup ends: only the counter is touched.
void tell_ready(sigval)
{
    const std::uint64_t one = 1;
    (void)!write(ready_fd(), &one, sizeof one);
}

// NI_NUMERICHOST only formats the address, with no reverse lookup. An entry that cannot be
// formatted is left out, so the result may be empty.
std::vector<std::string> numbers_of(const addrinfo* found)
{
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char number[NI_MAXHOST];
        if (getnameinfo(at->ai_addr, at->ai_addrlen, number, sizeof number, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            addresses.emplace_back(number);
        }
    }
    return addresses;
}

// A request glibc may still write into is left to it: its memory must outlive the lookup.
void drop(HostLookup::Request* request)
{
    if (request == nullptr) {
        return;
    }
    const int cancelled = gai_cancel(&request->block);
    if (cancelled == EAI_NOTCANCELED) {
        return;
    }
    if (cancelled == EAI_ALLDONE && gai_error(&request->block) == 0) {
        freeaddrinfo(request->block.ar_result);
    }
    delete request;
}

}  // namespace

HostLookup::~HostLookup()
{
    drop(request);
}

LookupState start_lookup(HostLookup& lookup, const std::string& host,
                         std::vector<std::string>& addresses, std::string& error)
{
    drop(lookup.request);
    lookup.request = nullptr;
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &numeric, &found) == 0) {
        freeaddrinfo(found);
        addresses = {host};
        return LookupState::found;
    }
    if (ready_fd() < 0) {
        error = "cannot wait for the lookup: no descriptor";
        return LookupState::failed;
    }
    auto request = std::make_unique<HostLookup::Request>();
    request->host = host;
    request->hints.ai_family = AF_UNSPEC;
    // One socket type, or each address would come back once per type.
    request->hints.ai_socktype = SOCK_STREAM;
    request->block.ar_name = request->host.c_str();
    request->block.ar_request = &request->hints;
    sigevent when_done{};
    when_done.sigev_notify = SIGEV_THREAD;
    when_done.sigev_notify_function = tell_ready;
    const int started = getaddrinfo_a(GAI_NOWAIT, request->list, 1, &when_done);
    if (started != 0) {
        error = gai_strerror(started);
        return LookupState::failed;
    }
    lookup.request = request.release();
    return LookupState::pending;
}

int lookup_ready_fd()
{
    return ready_fd();
}

LookupState lookup_answer(HostLookup& lookup, std::vector<std::string>& addresses,
                          std::string& error)
{
    // Reset before the state is read: a lookup ending just after raises the counter again, while
    // the other order could swallow its signal.
    std::uint64_t told = 0;
    (void)!read(ready_fd(), &told, sizeof told);
    if (lookup.request == nullptr) {
        error = "no lookup";
        return LookupState::failed;
    }
    const int result = gai_error(&lookup.request->block);
    // Quite normal: the wake may have come from another lookup, or from one already dropped.
    if (result == EAI_INPROGRESS) {
        return LookupState::pending;
    }
    // Frees the request on each return below; the address list is separate and is freed by hand.
    std::unique_ptr<HostLookup::Request> request(lookup.request);
    lookup.request = nullptr;
    if (result != 0) {
        error = gai_strerror(result);
        return LookupState::failed;
    }
    addresses = numbers_of(request->block.ar_result);
    freeaddrinfo(request->block.ar_result);
    if (addresses.empty()) {
        error = "no address";
        return LookupState::failed;
    }
    return LookupState::found;
}
