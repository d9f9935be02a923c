// Bytes built once and sent to any number of readers without a copy: a record's JSON, the
// history's samples. They never change while a reply sends from them: what is new is made anew,
// and the old bytes live on for as long as a reply still needs them. Only their maker, holding
// them alone, may write new bytes into the same text (the history does, to reuse its memory).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace display {

struct sharedText {
    explicit sharedText(std::string text) : bytes(std::move(text)) {}
    std::string bytes;  // readers get it as const
    // How many replies under way send from these bytes: kept by the web server, which counts
    // them once against its bound, however many readers share them, once the display itself
    // no longer keeps them.
    mutable std::size_t holders = 0;
};

using sharedTextPtr = std::shared_ptr<const sharedText>;

// Bytes to send without copying them: a part of a shared text, or text that lives as long as
// the program (owner empty).
struct textPiece {
    sharedTextPtr owner;
    std::string_view bytes;
};

}  // namespace display
