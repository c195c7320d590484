#pragma once
// libcurl, loaded when a show first reaches an Immich server instead of with the program: it
// brings OpenSSL and two dozen more (libssh2, libnghttp2, librtmp, GnuTLS, the Kerberos and LDAP
// libraries), whose loading cost every run milliseconds of CPU before main. Only the functions
// the HTTP client calls are looked up, once.

#include <string>

#include <curl/curl.h>

// The soname of the libcurl built against (Debian's libcurl4, on OpenSSL).
inline constexpr char curl_library_name[] = "libcurl.so.4";

#define PANELSHOW_CURL_FUNCTIONS(F)                                                               \
    F(curl_easy_cleanup)                                                                          \
    F(curl_easy_getinfo)                                                                          \
    F(curl_easy_init)                                                                             \
    F(curl_easy_setopt)                                                                           \
    F(curl_easy_strerror)                                                                         \
    F(curl_free)                                                                                  \
    F(curl_global_init)                                                                           \
    F(curl_multi_add_handle)                                                                      \
    F(curl_multi_cleanup)                                                                         \
    F(curl_multi_info_read)                                                                       \
    F(curl_multi_init)                                                                            \
    F(curl_multi_remove_handle)                                                                   \
    F(curl_multi_setopt)                                                                          \
    F(curl_multi_socket_action)                                                                   \
    F(curl_slist_append)                                                                          \
    F(curl_slist_free_all)                                                                        \
    F(curl_url)                                                                                   \
    F(curl_url_cleanup)                                                                           \
    F(curl_url_get)                                                                               \
    F(curl_url_set)

struct CurlLibrary {
#define PANELSHOW_CURL_POINTER(name) decltype(&::name) name = nullptr;
    PANELSHOW_CURL_FUNCTIONS(PANELSHOW_CURL_POINTER)
#undef PANELSHOW_CURL_POINTER
    // Why the library cannot be used ("cannot load libcurl.so.4: ..."); empty when every
    // function above is there.
    std::string failure;
};

// Opened on the first call, from whichever thread, and kept for the rest of the process.
const CurlLibrary& curl_library();
