#pragma once
// HTTP requests through libcurl's multi interface, driven from the live loop's own ppoll: curl
// tells which sockets to watch and when to wake (its socket and timer callbacks), the loop adds
// them to its poll and hands back what was ready. No thread, and nothing here ever waits.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

// The most one answer may be: a preview is a few hundred kilobytes, a list of 1000 assets a few
// megabytes.
inline constexpr long long largest_answer = 64LL * 1024 * 1024;

struct HttpAnswer {
    long status = 0;     // the HTTP status; 0 when there was no answer
    std::string body;
    std::string error;   // why there was no answer (curl's words), or why it was refused
};

using HttpDone = std::function<void(HttpAnswer& answer)>;

struct HttpTransfer;

struct HttpClient {
    void* multi = nullptr;  // CURLM
    std::string key_header;  // "x-api-key: ...": never printed
    std::map<int, short> sockets;  // what curl wants watched, as poll events
    std::chrono::steady_clock::time_point wake_at = std::chrono::steady_clock::time_point::max();
    std::map<void*, std::unique_ptr<HttpTransfer>> transfers;  // by CURL handle
    std::size_t first_fd = 0;  // where ours begin in the loop's poll list
    std::size_t fd_count = 0;
    HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();
};

// Sets up the client; `header` is sent with every request. False, and `why`, when curl cannot
// start (libcurl missing among them).
bool start_http(HttpClient& client, std::string header, std::string& why);

// Starts a GET, or a POST of `json_body` when it is not empty; `done` is called from
// serve_http once it ends (a redirect to the same host is followed; to another, refused).
void http_request(HttpClient& client, const std::string& url, const std::string& json_body,
                  HttpDone done);

// How many requests are under way.
std::size_t http_busy(const HttpClient& client);

// Appends the sockets curl wants watched.
void add_http_fds(HttpClient& client, std::vector<pollfd>& fds);

// After ppoll: the ready sockets, and curl's timeouts, handed to curl; ended requests answered.
void serve_http(HttpClient& client, const std::vector<pollfd>& fds);

// How long the loop may sleep as far as curl goes.
std::chrono::milliseconds http_wait(const HttpClient& client);
