#pragma once
// libmosquitto, loaded when a show first speaks MQTT instead of with the program: it brings
// OpenSSL (libssl, libcrypto), whose loading cost every run about 2 ms of CPU before main, the
// one-shot run's and --version's too. Only the functions the MQTT client calls are looked up,
// once.

#include <string>

#include <mosquitto.h>

// The soname of the libmosquitto built against (Debian's libmosquitto1).
inline constexpr char mosquitto_library_name[] = "libmosquitto.so.1";

#define PANELSHOW_MOSQUITTO_FUNCTIONS(F)                                                          \
    F(mosquitto_connack_string)                                                                   \
    F(mosquitto_connect_async)                                                                    \
    F(mosquitto_connect_callback_set)                                                             \
    F(mosquitto_destroy)                                                                          \
    F(mosquitto_disconnect)                                                                       \
    F(mosquitto_disconnect_callback_set)                                                          \
    F(mosquitto_int_option)                                                                       \
    F(mosquitto_lib_cleanup)                                                                      \
    F(mosquitto_lib_init)                                                                         \
    F(mosquitto_log_callback_set)                                                                 \
    F(mosquitto_loop_misc)                                                                        \
    F(mosquitto_loop_read)                                                                        \
    F(mosquitto_loop_write)                                                                       \
    F(mosquitto_message_callback_set)                                                             \
    F(mosquitto_new)                                                                              \
    F(mosquitto_publish)                                                                          \
    F(mosquitto_socket)                                                                           \
    F(mosquitto_strerror)                                                                         \
    F(mosquitto_subscribe)                                                                        \
    F(mosquitto_username_pw_set)                                                                  \
    F(mosquitto_want_write)                                                                       \
    F(mosquitto_will_set)

struct MosquittoLibrary {
#define PANELSHOW_MOSQUITTO_POINTER(name) decltype(&::name) name = nullptr;
    PANELSHOW_MOSQUITTO_FUNCTIONS(PANELSHOW_MOSQUITTO_POINTER)
#undef PANELSHOW_MOSQUITTO_POINTER
    // Why the library cannot be used ("cannot load libmosquitto.so.1: ..."); empty when every
    // function above is there.
    std::string failure;
};

// Opened on the first call, from whichever thread, and kept for the rest of the process.
const MosquittoLibrary& mosquitto_library();
