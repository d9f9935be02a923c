#include "httpRoutes.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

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

void sendJson(httpResponse &res, const nlohmann::ordered_json &body) {
    // Every answer describes this moment; a cached one would show old data as new.
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = "application/json";
    res.body = dumpJson(body);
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
        res.body = asset.body;
    });
}

}  // namespace

void addRoutes(httpServer &http, const displayState &state, const displayOptions &options,
               const std::string &server) {
    for (const pageAsset &asset : pageAssets()) addAsset(http, asset);
    http.get("/api/latest", [&state, server](const httpRequest &, httpResponse &res) {
        sendJson(res, latestToJson(state.snapshot(), server, wallClockNow()));
    });
    http.get("/api/history", [&state](const httpRequest &req, httpResponse &res) {
        sendJson(res,
                 historyToJson(state.samplesAfter(afterParameter(req)), state.historyCapacity()));
    });
    http.get("/api/config", [&options, server](const httpRequest &, httpResponse &res) {
        sendJson(res, configToJson(options, server));
    });
}

}  // namespace display
