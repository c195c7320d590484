#pragma once
// A host name looked up without holding the loop up: glibc's getaddrinfo_a works in the
// background and tells the loop through a descriptor it can poll (a name that never answers,
// such as an mDNS name nobody has, takes the resolver's whole timeout). An address is taken as
// it is.

#include <string>
#include <vector>

struct HostLookup {
    struct Request;
    Request* request = nullptr;  // the lookup under way, if any

    HostLookup() = default;
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;
    ~HostLookup();
};

enum class LookupState { pending, found, failed };

// Starts looking `host` up (a lookup under way is dropped). An address is found at once.
LookupState start_lookup(HostLookup& lookup, const std::string& host,
                         std::vector<std::string>& addresses, std::string& error);

// Readable once an answer has come since the last lookup_answer; the same for every lookup.
int lookup_ready_fd();

// The answer, once there: the addresses as numbers, in the resolver's order, or why none.
LookupState lookup_answer(HostLookup& lookup, std::vector<std::string>& addresses,
                          std::string& error);
