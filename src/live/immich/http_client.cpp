/*
 * Runs HTTP requests on libcurl's multi interface inside the caller's poll loop. After start_http
 * has succeeded, http_request adds transfers, and curl's callbacks keep the client's socket table
 * and next deadline up to date. Each turn of the loop takes the sockets from add_http_fds and the
 * timeout from http_wait, polls, and passes the results to serve_http. That drives curl, then ends
 * finished transfers by calling their callback or following a redirect.
 */
#include "live/immich/http_client.h"

#include <algorithm>

#include "live/immich/curl_library.h"

namespace {

// Every call goes through the library loaded on first use (curl_library.h).
const CurlLibrary& curl()
{
    return curl_library();
}

using Clock = std::chrono::steady_clock;

constexpr long connect_timeout_ms = 10'000;
// A transfer slower than this for this long has stalled; a whole answer takes at most this.
constexpr long slowest_bytes_per_second = 100;
constexpr long stalled_seconds = 30;
constexpr long longest_transfer_ms = 10 * 60'000;
constexpr int most_redirects = 5;

}  // namespace

// One request, from its start to its callback, across any redirects. curl holds its raw address
// and a pointer into body, so it lives on the heap and only the owning pointer moves.
struct HttpTransfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;  // the POST's
    HttpAnswer answer;
    HttpDone done;
    int redirects = 0;
    bool too_large = false;
    ~HttpTransfer()
    {
        curl().curl_slist_free_all(headers);
        if (easy != nullptr) {
            curl().curl_easy_cleanup(easy);
        }
    }
};

namespace {

// curl calls this whenever its interest in a socket changes, so the table holds the latest wish
// for each.
int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    auto& client = *static_cast<HttpClient*>(user);
    // Tested first: the remove value carries neither the in nor the out bit and would otherwise
    // leave an entry that waits for nothing.
    if (what == CURL_POLL_REMOVE) {
        client.sockets.erase(socket);
    } else {
        client.sockets[socket] = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                                    ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user)
{
    auto& client = *static_cast<HttpClient*>(user);
    // A negative timeout means no timer, kept as the maximum time point. Zero means now, so the
    // next serve_http finds it due.
    client.wake_at = timeout_ms < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t bytes = size * count;
    // Checked before appending, so the body never grows past the limit, whatever length the server
    // declared. Returning fewer bytes than given makes curl fail with a write error; the flag lets
    // end() tell this cause from others.
    if (transfer.answer.body.size() + bytes > static_cast<std::size_t>(largest_answer)) {
        transfer.too_large = true;
        return 0;  // ends the transfer
    }
    transfer.answer.body.append(data, bytes);
    return bytes;
}

std::string host_of(const char* url)
{
    CURLU* parsed = curl().curl_url();
    std::string host;
    char* part = nullptr;
    if (curl().curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl().curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl().curl_free(part);
        if (curl().curl_url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            host += ":" + std::string(part);
            curl().curl_free(part);
        }
    }
    curl().curl_url_cleanup(parsed);
    return host;
}

// Takes `transfer` into the client when it starts; leaves it where it was when it cannot.
bool begin(HttpClient& client, std::unique_ptr<HttpTransfer>& transfer)
{
    CURL* easy = curl().curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    transfer->easy = easy;
    // On a redirect this clears the previous hop's status and body, so the new answer is not
    // appended to the old one.
    transfer->answer = {};
    transfer->too_large = false;
    curl().curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    curl().curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Followed here, on the same host only.
    curl().curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl().curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl().curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, longest_transfer_ms);
    curl().curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, slowest_bytes_per_second);
    curl().curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stalled_seconds);
    curl().curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                            static_cast<curl_off_t>(largest_answer));
    curl().curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
    curl().curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl().curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl().curl_easy_setopt(easy, CURLOPT_USERAGENT, "panelshow");
    // A self-signed server's certificate, as the rest of the system finds it.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl().curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    transfer->headers = curl().curl_slist_append(nullptr, client.key_header.c_str());
    transfer->headers = curl().curl_slist_append(transfer->headers, "Accept: application/json");
    // A request without a body stays a GET; setting the post fields makes it a POST. curl does not
    // copy them, so body must stay unchanged until the transfer ends.
    if (!transfer->body.empty()) {
        transfer->headers =
            curl().curl_slist_append(transfer->headers, "Content-Type: application/json");
        curl().curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.c_str());
        curl().curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(transfer->body.size()));
    }
    curl().curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    // Nothing is sent yet: curl asks for an immediate timeout through on_timer, and the next
    // serve_http sets the transfer going. When adding fails, the transfer still owns its handle
    // and headers and frees them.
    if (curl().curl_multi_add_handle(static_cast<CURLM*>(client.multi), easy) != CURLM_OK) {
        return false;
    }
    client.transfers.emplace(easy, std::move(transfer));
    return true;
}

// A transfer that has ended: answered, or followed to where it was sent.
void end(HttpClient& client, CURL* easy, CURLcode result)
{
    const auto found = client.transfers.find(easy);
    if (found == client.transfers.end()) {
        return;
    }
    // Taken out of the table before the callback runs, so a callback that starts another request
    // finds the table consistent and this one no longer counted.
    std::unique_ptr<HttpTransfer> transfer = std::move(found->second);
    client.transfers.erase(found);
    curl().curl_multi_remove_handle(static_cast<CURLM*>(client.multi), easy);
    HttpAnswer& answer = transfer->answer;
    curl().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    if (result != CURLE_OK) {
        answer.error = transfer->too_large || result == CURLE_FILESIZE_EXCEEDED
                           ? "its answer is larger than 64 MiB"
                           : curl().curl_easy_strerror(result);
        // An answer that is too large keeps its HTTP status; any other failure reports 0, even if
        // a status had arrived before the connection broke.
        answer.status = transfer->too_large || result == CURLE_FILESIZE_EXCEEDED ? answer.status : 0;
        answer.body.clear();
    } else if (answer.status >= 300 && answer.status < 400) {
        char* location = nullptr;
        curl().curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        // Copied, because the string belongs to the easy handle, which is cleaned up before the
        // next hop.
        const std::string to = location != nullptr ? location : "";
        if (!to.empty() && host_of(to.c_str()) == host_of(transfer->url.c_str()) &&
            transfer->redirects < most_redirects) {
            curl().curl_easy_cleanup(transfer->easy);
            // Cleared once freed, as is the header list, or the destructor would free them again
            // if the next hop cannot start.
            transfer->easy = nullptr;
            curl().curl_slist_free_all(transfer->headers);
            transfer->headers = nullptr;
            transfer->url = to;
            ++transfer->redirects;
            // On success the client owns the transfer again and its callback waits for the final
            // answer. The body is still there, so a POST is repeated as a POST.
            if (begin(client, transfer)) {
                return;
            }
            answer.error = "cannot follow its redirect";
        } else {
            // The key goes with every request: never to a host it was not meant for.
            answer.error = to.empty() ? "it answered a redirect to nowhere"
                                      : "it answered a redirect to another host, not followed";
        }
        answer.body.clear();
    }
    if (transfer->done) {
        // The transfer stays alive until this returns, since the answer passed on is part of it.
        HttpDone done = std::move(transfer->done);
        done(answer);
    }
}

}  // namespace

HttpClient::HttpClient() = default;

HttpClient::~HttpClient()
{
    // curl wants each easy handle removed from the multi handle, then cleaned up, and the multi
    // handle last. Unfinished requests end here without their callback being called.
    for (auto& [easy, transfer] : transfers) {
        curl().curl_multi_remove_handle(static_cast<CURLM*>(multi), static_cast<CURL*>(easy));
    }
    transfers.clear();
    if (multi != nullptr) {
        curl().curl_multi_cleanup(static_cast<CURLM*>(multi));
    }
    std::fill(key_header.begin(), key_header.end(), '\0');
}

bool start_http(HttpClient& client, std::string header, std::string& why)
{
    // Comes before any curl call: the function pointers may be null when loading failed.
    if (!curl().failure.empty()) {
        why = curl().failure;
        return false;
    }
    if (curl().curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        why = "curl_global_init failed";
        return false;
    }
    CURLM* multi = curl().curl_multi_init();
    if (multi == nullptr) {
        why = "curl_multi_init failed";
        return false;
    }
    client.multi = multi;
    client.key_header = std::move(header);
    curl().curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    // curl keeps this address for its callbacks, so the client must not move after this.
    curl().curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &client);
    curl().curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl().curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &client);
    return true;
}

void http_request(HttpClient& client, const std::string& url, const std::string& json_body,
                  HttpDone done)
{
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->url = url;
    transfer->body = json_body;
    transfer->done = std::move(done);
    // The callback may thus run before http_request returns; otherwise it is called from
    // serve_http.
    if (!begin(client, transfer)) {
        HttpAnswer answer;
        answer.error = "cannot start a request";
        transfer->done(answer);
    }
}

std::size_t http_busy(const HttpClient& client)
{
    return client.transfers.size();
}

void add_http_fds(HttpClient& client, std::vector<pollfd>& fds)
{
    // Remembers which part of the poll list is the client's: with 2 entries already there and 3
    // sockets, serve_http reads indexes 2 to 4. Nothing may be inserted before them in between.
    client.first_fd = fds.size();
    client.fd_count = client.sockets.size();
    for (const auto& [socket, events] : client.sockets) {
        fds.push_back({socket, events, 0});
    }
}

void serve_http(HttpClient& client, const std::vector<pollfd>& fds)
{
    if (client.multi == nullptr) {
        return;
    }
    auto* multi = static_cast<CURLM*>(client.multi);
    int running = 0;
    // The list is copied first: curl's callbacks change the sockets while they are handed over.
    std::vector<pollfd> ready;
    for (std::size_t i = client.first_fd;
         i < client.first_fd + client.fd_count && i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
            ready.push_back(fds[i]);
        }
    }
    for (const pollfd& fd : ready) {
        // An error or hang-up is passed on as well, so that curl notices the broken connection and
        // ends the transfer.
        const int mask = ((fd.revents & POLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                         ((fd.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                         ((fd.revents & (POLLERR | POLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
        curl().curl_multi_socket_action(multi, fd.fd, mask, &running);
    }
    client.fd_count = 0;  // used; the next poll list brings them again
    if (Clock::now() >= client.wake_at) {
        // Cleared before the call, because curl may set a new deadline through on_timer during it,
        // which clearing afterwards would lose.
        client.wake_at = Clock::time_point::max();
        curl().curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* message = curl().curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            // The handle and result are passed by value: the message is no longer valid once end()
            // removes the handle. Transfers started from there simply join the next turn.
            end(client, message->easy_handle, message->data.result);
        }
    }
}

std::chrono::milliseconds http_wait(const HttpClient& client)
{
    // The maximum means no deadline, not a wait of that length.
    if (client.wake_at == Clock::time_point::max()) {
        return std::chrono::milliseconds::max();
    }
    // Rounded up: 0.4 ms left gives 1, where 0 would make the loop spin until the deadline. An
    // overdue one gives 0, since poll takes a negative timeout as forever.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(client.wake_at - Clock::now()),
                    std::chrono::milliseconds(0));
}
