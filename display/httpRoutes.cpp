#include "httpRoutes.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "pageAssets.h"
#include "poller.h"
#include "recordJson.h"

namespace display {

namespace {

// The page may load only what navdisplay itself serves: a stray reference to anywhere else
// fails in the browser instead of reaching out from a ship's network.
constexpr const char *pagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Every answer describes this moment; a cached one would show old data as new.
void asJson(httpResponse &res) {
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = "application/json";
}

// ?after=SEQ; anything unreadable asks for everything.
std::uint64_t afterParameter(const httpRequest &req) {
    std::string text = req.parameter("after");
    std::uint64_t seq = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
    return ec == std::errc{} && end == text.data() + text.size() ? seq : 0;
}

void addAsset(httpServer &http, const pageAsset &asset) {
    http.get(std::string(asset.path), [&asset](const httpRequest &, httpResponse &res) {
        res.headers = {{"Content-Security-Policy", pagePolicy},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-cache"}};
        res.contentType = asset.contentType;
        res.pieces.push_back({nullptr, asset.body});
    });
}

}  // namespace

void addRoutes(httpServer &http, const displayState &state, const displayOptions &options,
               const std::string &server) {
    for (const pageAsset &asset : pageAssets()) addAsset(http, asset);
    http.get("/api/latest", [&state, server](const httpRequest &, httpResponse &res) {
        asJson(res);
        latestParts latest = latestJson(state, server, wallClockNow());
        res.body = std::move(latest.head);
        if (latest.record) res.pieces.push_back({latest.record, latest.record->bytes});
        res.tail = std::move(latest.tail);
    });
    // The samples go out from the texts every reader shares; only the head is made here.
    http.get("/api/history", [&state](const httpRequest &req, httpResponse &res) {
        asJson(res);
        historyText history = state.historyAfter(afterParameter(req));
        res.body = historyHead(history);
        res.pieces = std::move(history.pieces);
        res.pieces.push_back({nullptr, historyTail});
    });
    http.get("/api/config", [config = dumpJson(configToJson(options, server))](const httpRequest &,
                                                                               httpResponse &res) {
        asJson(res);
        res.body = config;
    });
}

}  // namespace display
