#pragma once
// How a picture's loader is chosen (--type).

enum class PictureType {
    by_name,     // by the extension, exactly as written: the run without --type
    by_content,  // auto: by the first bytes
    jpeg,
    png,
    gif,
    webp,
    heif,        // HEIC, HEIF and AVIF
};
