#include "companion_service.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace phonesim {
namespace {

constexpr size_t kMaxUpload = 64 * 1024 * 1024;
constexpr std::string_view kFileSystemPrefix = "/filesystem/file";
constexpr std::string_view kAuthorization = "Basic dXNlcm5hbWU6cXVpbGxtb3Q=";  // username:quillmot

// Compact, members in name order, everything past ASCII as "\u" escapes
// (bytes that are not UTF-8 as U+FFFD).
std::string writeJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

nlohmann::json storageJson(const PhoneStorage& storage) {
    nlohmann::json out = nlohmann::json::object();
    out["state"] = storage.state;
    out["path"] = storage.path;
    out["sid"] = storage.sid;
    out["map_lic_path"] = storage.mapLicPath;
    out["total"] = storage.total;
    out["free"] = storage.free;
    return out;
}

std::string statusJson(int status) {
    nlohmann::json out = nlohmann::json::object();
    out["status"] = status;
    return writeJson(out);
}

bool isRawClientPath(const std::string& path) {
    return path == "/info/" || path == "/info" || path == "/sync/do/end";
}

// Waits until the client closes its side (or the server is stopped, which
// shuts the connection down), reading and dropping whatever it still sends.
void waitForPeerClose(int fd) {
    char sink[256];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

// Pauses between pieces of a slow reply; ends early when the connection
// is shut down.
bool pause(int fd, std::chrono::milliseconds duration) {
    pollfd entry{fd, POLLIN, 0};
    int rc = poll(&entry, 1, static_cast<int>(duration.count()));
    return rc == 0;
}

}  // namespace

std::string infoJson(const PhoneConfig& config) {
    nlohmann::json root = nlohmann::json::object();
    root["status"] = config.status;
    root["conf_path"] = config.confPath;
    root["install_non_market_apps"] = config.installNonMarketApps;
    root["telephony"]["imei"] = config.imei;
    root["serial_number"] = config.serialNumber;
    if (!config.pairedDev.empty()) {
        root["paired_dev"] = config.pairedDev;
    }
    root["os"]["build"]["description"] = config.firmware;
    root["os"]["build"]["model"] = config.model;
    root["battery"] = config.battery;
    if (config.versionCode) {
        root["versionCode"] = *config.versionCode;
    }
    if (config.allowWifi) {
        root["allowwifi"] = *config.allowWifi;
    }
    root["storage_type"] = config.storageType;
    if (config.sdcard) {
        root["sdcard"] = storageJson(*config.sdcard);
    }
    if (config.emmc) {
        root["emmc"] = storageJson(*config.emmc);
    }
    return writeJson(root);
}

std::optional<Fault> faultFromName(const std::string& name) {
    static const std::map<std::string, Fault> kNames = {
        {"none", Fault::None},
        {"slow", Fault::Slow},
        {"silent", Fault::Silent},
        {"keep-open", Fault::KeepOpen},
        {"close-early", Fault::CloseEarly},
        {"close-at-once", Fault::CloseAtOnce},
        {"chunked", Fault::Chunked},
        {"no-blank-line", Fault::NoBlankLine},
        {"garbage", Fault::Garbage},
        {"oversized", Fault::Oversized},
        {"wrong-key", Fault::WrongKey},
        {"wrong-types", Fault::WrongTypes},
    };
    auto it = kNames.find(name);
    return it == kNames.end() ? std::nullopt : std::optional<Fault>(it->second);
}

CompanionService::CompanionService(PhoneConfig config) : m_config(std::move(config)) {}

CompanionService::~CompanionService() {
    stop();
}

bool CompanionService::start(uint16_t port) {
    return m_server.start(port, [this](int fd) { serve(fd); });
}

bool CompanionService::start(uint16_t port, const std::string& address) {
    return m_server.start(
        port, [this](int fd) { serve(fd); }, address);
}

void CompanionService::stop() {
    m_server.stop();
}

void CompanionService::setConfig(const PhoneConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
}

PhoneConfig CompanionService::config() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void CompanionService::setFault(Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = fault;
}

void CompanionService::setRawReply(std::optional<std::string> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawReply = std::move(bytes);
}

void CompanionService::setRoute(const std::string& path, const std::string& jsonBody) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = jsonBody;
}

void CompanionService::setRequireAuth(bool required) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requireAuth = required;
}

void CompanionService::putFile(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path].content = content;
}

std::optional<CompanionService::StoredFile> CompanionService::file(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(path);
    return it == m_files.end() ? std::nullopt : std::optional<StoredFile>(it->second);
}

std::vector<std::string> CompanionService::filePaths() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> paths;
    for (const auto& entry : m_files) {
        paths.push_back(entry.first);
    }
    return paths;
}

std::vector<HttpRequest> CompanionService::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t CompanionService::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

size_t CompanionService::syncEndCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncEnds;
}

void CompanionService::serve(int fd) {
    std::optional<HttpRequest> request = readHttpRequest(fd, kMaxUpload);
    if (!request) {
        return;
    }
    const std::string path = request->path();
    Fault fault = Fault::None;
    std::optional<std::string> raw;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(*request);
        if (path == "/sync/do/end") {
            ++m_syncEnds;
        }
        if (isRawClientPath(path)) {
            fault = m_fault;
            raw = m_rawReply;
        }
    }
    if (raw) {
        sendAll(fd, *raw);
        return;
    }
    std::string reply = answer(*request, fault);
    if (isRawClientPath(path)) {
        sendRawClientReply(fd, reply, fault);
    } else {
        sendAll(fd, reply);
    }
}

std::string CompanionService::answer(const HttpRequest& request, Fault fault) {
    const std::string path = request.path();
    if (path == "/info/" || path == "/info") {
        return httpResponse(200, "text/plain", infoBody(fault));
    }
    if (path == "/sync/do/end") {
        return httpResponse(200, "application/json", statusJson(0));
    }
    if (path.compare(0, kFileSystemPrefix.size(), kFileSystemPrefix) == 0) {
        return fileSystemAnswer(request);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto route = m_routes.find(path);
    if (route != m_routes.end()) {
        return httpResponse(200, "application/json", route->second);
    }
    return httpResponse(404, "application/json", statusJson(404));
}

std::string CompanionService::infoBody(Fault fault) {
    PhoneConfig config = this->config();
    switch (fault) {
        case Fault::Garbage: {
            std::string noise;
            for (int i = 0; i < 600; ++i) {
                noise += static_cast<char>((i * 131 + 7) & 0xFF);
            }
            return noise;
        }
        case Fault::Oversized: {
            nlohmann::json root = nlohmann::json::object();
            root["status"] = 0;
            root["padding"] = std::string(6000, 'x');
            return sealInfoReply(writeJson(root), config.key);
        }
        case Fault::WrongKey:
            return sealInfoReply(infoJson(config), "0123456789abcdef");
        case Fault::WrongTypes:
            return sealInfoReply(
                R"({"status":0,"telephony":"860000000000001","battery":"full","serial_number":"X"})",
                config.key);
        default:
            return sealInfoReply(config.rawJson ? *config.rawJson : infoJson(config), config.key);
    }
}

bool CompanionService::authorized(const HttpRequest& request) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_requireAuth || request.header("Authorization") == kAuthorization;
}

std::string CompanionService::fileSystemAnswer(const HttpRequest& request) {
    if (!authorized(request)) {
        return httpResponse(401, "text/html", "<html><body>401 Unauthorized</body></html>");
    }
    const std::string path = request.path().substr(kFileSystemPrefix.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(path);
    if (request.method == "PUT") {
        StoredFile& stored = m_files[path];
        if (stored.readOnly) {
            return httpResponse(200, "application/json", statusJson(3));
        }
        stored.content = request.body;
        return httpResponse(200, "application/json", statusJson(0));
    }
    if (request.method == "DELETE") {
        if (it == m_files.end()) {
            return httpResponse(404, "application/json", statusJson(1));
        }
        m_files.erase(it);
        return httpResponse(200, "application/json", statusJson(0));
    }
    if (request.method != "GET") {
        return httpResponse(405, "application/json", statusJson(2));
    }
    if (request.query() == "do=list") {
        if (it == m_files.end()) {
            return httpResponse(404, "application/json", statusJson(1));
        }
        nlohmann::json listing = nlohmann::json::object();
        listing["status"] = 0;
        listing["lastModified"] = std::to_string(it->second.lastModified);
        listing["type"] = "file";
        listing["size"] = std::to_string(it->second.content.size());
        listing["is_ro"] = it->second.readOnly ? 1 : 0;
        return httpResponse(200, "application/json", writeJson(listing));
    }
    if (it == m_files.end()) {
        return httpResponse(404, "application/json", statusJson(1));
    }
    return httpResponse(200, "application/octet-stream", it->second.content);
}

void CompanionService::sendRawClientReply(int fd, const std::string& reply, Fault fault) {
    switch (fault) {
        case Fault::Slow:
            for (size_t sent = 0; sent < reply.size(); sent += 7) {
                if (!sendAll(fd, reply.data() + sent, std::min<size_t>(7, reply.size() - sent)) ||
                    !pause(fd, std::chrono::milliseconds(5))) {
                    return;
                }
            }
            return;
        case Fault::Silent:
            waitForPeerClose(fd);
            return;
        case Fault::KeepOpen:
            if (sendAll(fd, reply)) {
                waitForPeerClose(fd);
            }
            return;
        case Fault::CloseEarly:
            sendAll(fd, reply.data(), std::min<size_t>(12, reply.size()));
            return;
        case Fault::CloseAtOnce:
            return;
        case Fault::Chunked: {
            std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
            char size[32];
            std::snprintf(size, sizeof(size), "%zx", body.size());
            sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
            return;
        }
        case Fault::NoBlankLine: {
            std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + body);
            return;
        }
        default:
            sendAll(fd, reply);
            return;
    }
}

}  // namespace phonesim
