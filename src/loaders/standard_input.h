#pragma once
// A picture on standard input (the FILE "-"): read to its end, its type told by its first bytes.

#include <cstddef>
#include <span>

#include "loaders/content_type.h"
#include "loaders/loader.h"
#include "loaders/read_to_end.h"

// What messages name the picture by.
inline constexpr char standard_input_name[] = "standard input";

struct InputPicture {
    StreamBytes read;
    ImageLoader load = nullptr;
};

// Reads standard input and chooses its loader: `named` when given, else the one its first bytes
// tell (loader_for_bytes). On false a line saying why is on standard
// error, unless a signal interrupted the reading (interrupting_signal() tells).
bool read_standard_input(InputPicture& picture, ImageLoader named = nullptr);

// The request that decodes it from memory.
LoadRequest request_for(const InputPicture& picture);
