// The local asset origin: the packaged pages served under the custom scheme "kvapp", registered
// as secure, each HTML page with its content security policy as a response header.
#include <libsoup/soup.h>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/guard.hpp"

namespace kv::platform::gtk {
namespace {

// Compares paths exactly, letter case included, after an empty path and "/" have both become the
// index page. The result points at the entry in the context's own list rather than at a copy, and
// is null when nothing matches, which serve answers with a 404.
const Asset* find_asset(const Context& context, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : context.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// The host text belongs to the parsed address, so it is copied before the unref. An address that
// does not parse gives an empty string.
std::string host_of(const char* uri) {
  auto parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string host = text_or_empty(g_uri_get_host(parsed));
  g_uri_unref(parsed);
  return host;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
            std::span<const std::uint8_t> bytes, const std::string* policy) {
  // The packaged bytes live as long as the program, so the stream only borrows them.
  auto stream = ObjectRef<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  auto response = ObjectRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  // Static because finish only lends the bytes to a stream, which may be read after this function
  // has returned.
  static constexpr std::uint8_t not_found_body[] = {'N', 'o', 't', ' ', 'F', 'o', 'u', 'n', 'd'};
  const Asset* asset = nullptr;
  // The host is checked before the path: a packaged path asked for under another host of the
  // scheme is a 404 too.
  if (host_of(webkit_uri_scheme_request_get_uri(request)) == asset_authority) {
    asset = find_asset(backend->context(), text_or_empty(webkit_uri_scheme_request_get_path(request)));
  }
  if (asset == nullptr) {
    finish(request, 404, "Not Found", "text/plain", not_found_body, nullptr);
    return;
  }
  // An exact comparison: an asset listed with a charset parameter after the type would be sent
  // without a policy.
  if (asset->mime_type == "text/html") {
    const Context& context = backend->context();
    // Built for each response, since the script hashes differ from page to page. The header block
    // copies the text, so a local string is enough.
    const std::string policy = csp_header(context.csp, context.csp_exempt, asset->inline_script_hashes);
    finish(request, 200, "OK", asset->mime_type.c_str(), asset->bytes, &policy);
    return;
  }
  finish(request, 200, "OK", asset->mime_type.c_str(), asset->bytes, nullptr);
}

}  // namespace

void GtkBackend::register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(asset_scheme);
  // The context keeps the bare backend pointer and has nothing to release, so the backend must
  // outlive the requests.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), guarded_fn<"asset request", serve>(), this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Pages of the origin may fetch their own resources.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kv::platform::gtk
