/*
 * Sends HTTP requests through libcurl, one easy handle per hop. `send` checks the headers and URL,
 * then loops: each pass calls `perform_once` with the time left before one overall deadline, and
 * follows a redirect only after checking the new URL, its scheme and its origin. `perform_once`
 * chooses the proxy, refuses a route already noted as silent, builds the header list, configures
 * the handle, and gathers the body and headers into a `Transfer` through the two callbacks. A
 * time-out records the route in the client's `SilentNetworks`, so later requests on that route
 * fail at once.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "http/curl_library.h"
#include "http/proxy.h"
#include "http/url.h"
#include "no_destructor.h"
#include "util.h"

namespace qm::embedded {
extern const std::string_view ca_roots;
}

namespace qm::http {
namespace {

// `send` counts hops from 0 and refuses a redirect that arrives at hop 10, so at most 10 redirects
// are followed and at most 11 requests are made.
constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  // Characters are widened through unsigned char because std::tolower on a negative char is
  // undefined; std::ranges::equal also returns false when the lengths differ.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Headers that carry the caller's credentials: never sent on to another origin.
bool is_credential(const Header& h) { return iequals(h.name, "Authorization") || iequals(h.name, "Cookie"); }

// A line break would let a value start a header (or a body) of its own; curl would cut at a NUL.
bool breaks_the_line(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; a view built from the literal alone would
  // stop at it and hold only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Returns the first fault found, or none when every name and value is free of CR, LF and NUL.
std::optional<std::string> header_fault(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (breaks_the_line(h.name)) return "refusing a header name with CR, LF or NUL";
    if (breaks_the_line(h.value)) return "refusing the value of header " + h.name + ": it holds CR, LF or NUL";
  }
  return std::nullopt;
}

// std::call_once makes the global init run once per process, even when several threads enter
// `send` at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state shared by both callbacks for one transfer; `cap` comes from `client.body_cap`, and
// `over_cap` tells `perform_once` that the abort was caused by the cap.
struct Transfer {
  Response response;
  std::size_t cap = 0;
  bool over_cap = false;
};

// Curl treats a return value smaller than the chunk as a write error and stops. For example, with
// a cap of 100, 90 bytes already held and a 20-byte chunk, 110 > 100, so nothing is appended and
// `over_cap` is set.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Line endings are stripped first. A status line starts a fresh header list. Lines without a
// colon, such as the blank line that ends the headers, are skipped, and the name and value are
// trimmed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue, or the next hop)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(util::trim(line.substr(0, colon))), std::string(util::trim(line.substr(colon + 1)))});
  }
  return n;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "request timed out after " + std::to_string(timeout.count()) + " ms";
}

// One request without following redirects. `redirect` receives the Location target.
std::expected<Response, std::string> perform_once(const Client& client, const Request& request,
                                                  const UrlParts& target, std::chrono::milliseconds remaining,
                                                  std::optional<std::string>& redirect) {
  // The proxy is chosen by `proxy_for` from environment lookups; its error ends the request, and
  // an empty result means a direct connection.
  auto proxy = proxy_for(target.scheme, target.host, [](const char* name) { return util::env(name); });
  if (!proxy) return std::unexpected(proxy.error());
  // The route key used by `SilentNetworks`: the proxy's URL, or empty for the direct connection.
  const std::string_view route = *proxy ? std::string_view(**proxy) : std::string_view();
  if (client.silent && client.silent->silent(route))
    return std::unexpected(std::string("not sent: an earlier request on this network timed out"));

  // Switch off what curl adds by itself; our own header of the same name replaces it anyway.
  std::unique_ptr<curl_slist, CurlDeleter> list;
  // `release` comes before `reset` because the list that `curl_slist_append` returns still holds
  // the old head; otherwise the reset would free it. On failure `list` keeps the old list.
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool ok = true;
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!header_value(request.headers, name)) ok = ok && append(std::string(name) + ":");
  // Curl reads "Name;" as a header with an empty value; "Name:" with nothing after it would
  // instead remove the header.
  for (const auto& h : request.headers) ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // `ok && append(...)` short-circuits, so after the first failed append no further appends are
  // tried.
  if (!ok) return std::unexpected("out of memory");

  // Everything the handle points at outlives it: curl may still write to the error buffer
  // while the handle is cleaned up.
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.cap = client.body_cap;
  // With CURL_BLOB_NOCOPY, curl reads `client.roots` in place, so that memory must outlive the
  // handle.
  curl_blob roots{const_cast<char*>(client.roots.data()), client.roots.size(), CURL_BLOB_NOCOPY};
  if (auto why = curl_unavailable()) return std::unexpected(*why);
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected("cannot create an HTTP handle");
  CURL* c = handle.get();

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals, which matters for requests made from several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Curl reads a time-out of 0 as no time-out at all, so the remaining time is kept at 1 ms or
  // more.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // the proxy never sees our headers
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing the file and directory sources means only the roots in the blob below are trusted.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  // This stops early when the announced size is over the cap; `on_body` still catches bodies sent
  // without a length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.body_cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Through a proxy, every request goes through a CONNECT tunnel, and an empty NOPROXY lets no
  // host bypass it.
  if (*proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, (*proxy)->c_str());
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // also keeps curl from reading the variables itself
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl reads the body in place from `request.body`, which outlives the transfer; the explicit
    // size allows bytes such as NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // This is checked before any other code, because an abort from `on_body` comes back as a generic
  // write error.
  if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected("response body exceeds " + std::to_string(client.body_cap) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The message names the whole `client.timeout`, not the time left on this hop, since that is
    // the budget that ran out.
    if (client.silent) client.silent->note_timeout(route);
    return std::unexpected(timeout_text(client.timeout));
  }
  // Curl's error buffer is usually more specific than the generic text for the code, so it is used
  // whenever curl filled it.
  if (rc != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));

  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* location = nullptr;
  // Curl reports the Location target even with following switched off. Its string belongs to the
  // handle, so it is copied into `redirect` before the handle is cleaned up.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) redirect = location;
  return std::move(transfer.response);
}

// Only these statuses are followed; any other status, 304 included, is returned to the caller.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view default_roots() { return embedded::ca_roots; }

// A linear search under the mutex; the list holds one entry per route that has timed out.
bool SilentNetworks::silent(std::string_view route) const {
  MutexLock lock(mutex_);
  return std::ranges::find(routes_, route) != routes_.end();
}

void SilentNetworks::note_timeout(std::string_view route) {
  MutexLock lock(mutex_);
  // A route is added only once, whatever the number of time-outs on it.
  if (std::ranges::find(routes_, route) == routes_.end()) routes_.emplace_back(route);
}

SilentNetworks& process_silent_networks() {
  // `NoDestructor` keeps the object alive for threads still running while the process exits.
  static NoDestructor<SilentNetworks> networks;
  return networks.get();
}

// The first match wins when a name appears more than once.
std::optional<std::string_view> header_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<Response, std::string> send(const Client& client, const Request& original) {
  global_init();
  using clock = std::chrono::steady_clock;
  // One deadline for every hop, so redirects share `client.timeout` and do not each restart it.
  const auto deadline = clock::now() + client.timeout;

  if (auto fault = header_fault(original.headers)) return std::unexpected(*fault);
  // A copy, because following redirects changes the method, URL, body and headers.
  Request request = original;
  auto target = check_request_url(request.url);
  if (!target) return std::unexpected(target.error());
  // Each hop is compared with this first URL, not with the previous hop.
  const UrlParts origin = *target;

  for (int hop = 0;; ++hop) {
    // For example, with a 10000 ms time-out and a first hop that took 3000 ms, the second hop gets
    // about 7000 ms.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (remaining.count() <= 0) return std::unexpected(timeout_text(client.timeout));
    std::optional<std::string> location;
    auto response = perform_once(client, request, *target, remaining, location);
    // An error, a non-redirect status, or a redirect without a Location is handed back as it is.
    if (!response || !is_redirect(response->status) || !location) return response;
    if (hop == kMaxRedirects) return std::unexpected("too many redirects");

    auto next = check_request_url(*location);
    if (!next) return std::unexpected(next.error());
    // What went over TLS never continues in the clear, not even to loopback.
    if (target->scheme == "https" && next->scheme != "https")
      return std::unexpected("refusing a redirect from https to http: " + *location);
    target = std::move(next);
    request.url = *location;
    // 303 always, and 301/302 after a POST, continue as a GET without the body.
    if (response->status == 303 || (request.method == Method::Post && response->status <= 302)) {
      request.method = Method::Get;
      request.body.clear();
      std::erase_if(request.headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
    }
    if (!same_origin(origin, *target)) {
      // A 307/308 would re-post the body, which may be a credential itself (a refresh token).
      if (request.method == Method::Post)
        return std::unexpected("refusing to re-send a POST body to another origin: " + *location);
      // The credential headers are removed from the request itself, so they stay gone for later
      // hops, even a hop that comes back to the origin.
      std::erase_if(request.headers, is_credential);
    }
  }
}

std::expected<Response, std::string> get(const Client& client, std::string url, std::vector<Header> headers) {
  // The body is left empty for a GET.
  return send(client, Request{Method::Get, std::move(url), std::move(headers), {}});
}

std::expected<Response, std::string> post(const Client& client, std::string url, std::vector<Header> headers,
                                          std::string body) {
  return send(client, Request{Method::Post, std::move(url), std::move(headers), std::move(body)});
}

}  // namespace qm::http
