// The HTTP client: libsoup 3 driven on a private main context of the calling thread.
//
// Downloads stream the body to the caller instead of collecting it, and time the connection
// and each pause of the body instead of the whole request.
//
// Each thread has its own session on its own GMainContext, pushed as the thread-default context
// while a call runs, so calls from different threads never share libsoup state, and calls on one
// thread share the proxy set-up; one that follows soon after the last reuses its kept-alive
// connection (no second TLS handshake). The request runs through the asynchronous API while
// this thread iterates that context; a timer on the same context cancels everything when the
// whole-request deadline passes, so a server that accepts and then stalls or trickles bytes
// cannot hold the caller beyond `request.timeout`. A request that ends early (cancelled, failed,
// too long, status only) closes its connection, so only connections that finished an answer
// cleanly are reused.
//
// A host that asks for a client certificate gets the one client_certificate_for() picks from the
// authorities it accepts (the engine presents the same); a key whose token asks for a PIN gets
// the one the user entered, offered once: a PIN the token refuses ends the request, so the
// caller can ask the user, and no PIN is ever tried twice on our own.
//
// Requests take the way out GLib's default proxy resolver gives (the environment, the desktop's
// proxy settings or their PAC file), as the engine's do. Each request asks the resolver first,
// within the request's own deadline, so that a failure that ends at the proxy (refused, an
// answer of its own to the tunnel request, no answer) is told apart from one of the host.
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/parts.hpp"

namespace kv::platform::gtk {
namespace {

constexpr gsize read_chunk = 64 * 1024;
// A kept-alive connection is reused only by a request that follows soon after the last one (the
// probe's second request, an update check's next step). Connections left longer are dropped
// first: a reused connection whose idle time-out came due meanwhile can leave libsoup never
// finishing the request, not even when it is cancelled.
constexpr gint64 reuse_window_us = 2 * G_USEC_PER_SEC;

// One request in flight. Every asynchronous step stores its outcome here and sets `step_done`;
// the caller iterates the context until it does, so no callback outlives this record.
struct Exchange {
  GMainContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  bool step_done = false;
  bool deadline_passed = false;
  bool left_https = false;         // an https-only request was redirected to another scheme
  GInputStream* stream = nullptr;  // owned, from the send step
  GBytes* chunk = nullptr;         // owned, from the last read step
  ErrorRef error;                  // from the last failed step
  gchar** proxies = nullptr;       // owned, from the proxy look-up step
  // The proxy that asked for a sign-in ("host:port"), the credential offered it and how often.
  std::string sign_in_proxy;
  std::optional<ProxyCredential> offered;
  int sign_in_asks = 0;
  // The host asked for a client certificate and none matched; the token asked for a PIN that
  // no held one answered (its label), and the PIN offered it in this exchange.
  bool certificate_missing = false;
  bool certificate_choice = false;  // several matched and the user chose none
  // The chosen certificate file cannot be presented, or asks for its password.
  std::optional<Error> certificate_file;
  std::string missing_card;  // none matched: the card whose certificate is gone, if known
  std::optional<std::string> pin_needed;
  std::optional<std::string> pin_offered;
};

gboolean on_request_certificate(SoupMessage* message, GTlsClientConnection* connection, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  std::vector<std::string> accepted;
  GList* authorities = g_tls_client_connection_get_accepted_cas(connection);
  for (GList* item = authorities; item != nullptr; item = item->next) {
    auto* dn = static_cast<GByteArray*>(item->data);
    accepted.emplace_back(reinterpret_cast<const char*>(dn->data), dn->len);
  }
  g_list_free_full(authorities, reinterpret_cast<GDestroyNotify>(g_byte_array_unref));
  auto certificate = client_certificate_for(accepted);
  if (!certificate) {
    const auto code = certificate.error().code;
    exchange->certificate_missing = code == Errc::client_certificate;
    if (exchange->certificate_missing) exchange->missing_card = certificate.error().subject;
    exchange->certificate_choice = code == Errc::certificate_choice;
    if (code == Errc::certificate_file || code == Errc::certificate_password)
      exchange->certificate_file = certificate.error();
    soup_message_set_tls_client_certificate(message, nullptr);
    return TRUE;
  }
  soup_message_set_tls_client_certificate(message, certificate->get());
  return TRUE;
}

gboolean on_request_certificate_password(SoupMessage* message, GTlsPassword* password, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  const GTlsPasswordFlags flags = g_tls_password_get_flags(password);
  note_certificate_pin_asked(flags);
  if (exchange->pin_offered) {
    // Asked again after the held PIN: the token refused it.
    turn_down_certificate_pin(*exchange->pin_offered);
  } else if (auto pin = certificate_pin(); pin) {
    g_tls_password_set_value(password, reinterpret_cast<const guchar*>(pin->c_str()), static_cast<gssize>(pin->size()));
    exchange->pin_offered = std::move(pin);
    soup_message_tls_client_certificate_password_request_complete(message);
    return TRUE;
  }
  exchange->pin_needed = held_certificate_token();
  return FALSE;
}

// The proxy asks for a sign-in: the held (or the keyring's) credential is offered once; one
// the proxy refuses is turned down and nothing more is offered, so the request ends with the
// proxy's 407 and the caller can ask the user.
gboolean on_authenticate(SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (soup_auth_is_for_proxy(auth) == FALSE) return FALSE;
  const char* authority = soup_auth_get_authority(auth);
  exchange->sign_in_proxy = authority != nullptr ? authority : "";
  if (retrying != FALSE && exchange->offered) {
    turn_down_proxy_credential(exchange->sign_in_proxy, *exchange->offered);
    exchange->offered.reset();
  }
  // Bounds a proxy that keeps asking, whatever it is given.
  if (++exchange->sign_in_asks > 3) return FALSE;
  auto credential = proxy_credential(exchange->sign_in_proxy, true);
  if (!credential) return FALSE;
  soup_auth_authenticate(auth, credential->user.c_str(), credential->password.c_str());
  exchange->offered = std::move(credential);
  return FALSE;
}

void wait_for_step(Exchange& exchange) {
  while (!exchange.step_done) g_main_context_iteration(exchange.context, TRUE);
  exchange.step_done = false;
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->stream = soup_session_send_finish(SOUP_SESSION(source), result, exchange->error.out());
  exchange->step_done = true;
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, exchange->error.out());
  exchange->step_done = true;
}

void on_proxy_lookup(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, exchange->error.out());
  exchange->step_done = true;
}

gboolean on_deadline(gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->deadline_passed = true;
  g_cancellable_cancel(exchange->cancellable);
  return G_SOURCE_REMOVE;
}

// A redirected message is restarted at its new address before anything is sent there: an
// https-only request that would leave https ends here.
void on_restarted(SoupMessage* message, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (g_ascii_strcasecmp(g_uri_get_scheme(soup_message_get_uri(message)), "https") == 0) return;
  exchange->left_https = true;
  g_cancellable_cancel(exchange->cancellable);
}

// The calling thread's session. TLS uses the default database (the system trust store); nothing
// here ever accepts a certificate it rejects.
struct ThreadSession {
  MainContextRef context = MainContextRef::adopt(g_main_context_new());
  SoupSession* session = nullptr;
  gint64 last_used_us = 0;  // monotonic; when the last request on this thread ended

  ThreadSession() {
    g_main_context_push_thread_default(context.get());
    session = soup_session_new();
    g_main_context_pop_thread_default(context.get());
  }
  ~ThreadSession() {
    g_main_context_push_thread_default(context.get());
    soup_session_abort(session);
    g_object_unref(session);
    // Let the session's clean-up sources run before the context goes away.
    while (g_main_context_pending(context.get())) g_main_context_iteration(context.get(), FALSE);
    g_main_context_pop_thread_default(context.get());
  }
  ThreadSession(const ThreadSession&) = delete;
  ThreadSession& operator=(const ThreadSession&) = delete;
};

ThreadSession& thread_session() {
  thread_local ThreadSession session;
  return session;
}

// Starts one GET on the calling thread's session: its context pushed as the thread default, a
// kept-alive connection past the reuse window dropped, what is due on the context run first, and
// the session's own I/O time-outs (whole seconds) set to back up the caller's timers.
SoupMessage* begin_exchange(ThreadSession& owner, Exchange& exchange, GUri* uri, const std::string& user_agent,
                            const std::string& accept, guint io_timeout_s, bool https_only) {
  exchange.context = owner.context.get();
  g_main_context_push_thread_default(exchange.context);
  if (owner.last_used_us != 0 && g_get_monotonic_time() - owner.last_used_us > reuse_window_us) {
    soup_session_abort(owner.session);
  }
  while (g_main_context_pending(exchange.context)) g_main_context_iteration(exchange.context, FALSE);
  exchange.cancellable = g_cancellable_new();

  soup_session_set_user_agent(owner.session, user_agent.c_str());
  soup_session_set_timeout(owner.session, io_timeout_s);
  soup_session_set_idle_timeout(owner.session, io_timeout_s);
  // "GET" rather than SOUP_METHOD_GET: that macro interns the name on first use with an atomic
  // store but reads it back with a plain load, a data race between two threads' first requests.
  // The message interns its method itself.
  SoupMessage* message = soup_message_new_from_uri("GET", uri);
  g_uri_unref(uri);
  g_signal_connect(message, "authenticate", (guarded_callback<"http authenticate", on_authenticate>()), &exchange);
  g_signal_connect(message, "request-certificate",
                   (guarded_callback<"http request certificate", on_request_certificate>()), &exchange);
  g_signal_connect(message, "request-certificate-password",
                   (guarded_callback<"http request certificate PIN", on_request_certificate_password>()), &exchange);
  if (!accept.empty())
    soup_message_headers_replace(soup_message_get_request_headers(message), "Accept", accept.c_str());
  if (https_only) {
    g_signal_connect(message, "restarted", G_CALLBACK((guarded_fn<"http restarted", on_restarted>())), &exchange);
  }
  return message;
}

// Ends it: what the request left queued (closing a dropped connection) runs before the next call.
void end_exchange(ThreadSession& owner, Exchange& exchange, SoupMessage* message) {
  g_signal_handlers_disconnect_by_data(message, &exchange);
  g_object_unref(message);
  exchange.error.reset();
  g_object_unref(exchange.cancellable);
  while (g_main_context_pending(exchange.context)) g_main_context_iteration(exchange.context, FALSE);
  g_main_context_pop_thread_default(exchange.context);
  owner.last_used_us = g_get_monotonic_time();
}

std::string describe(const std::string& url, const std::string& what) { return "GET " + url + ": " + what; }

// The proxy a request to `url` goes through, by the resolver libsoup asks too: its host, or
// empty for a direct way. Asked on the exchange's context, so the exchange's deadline bounds it
// (a PAC file that never returns); a look-up that fails or was cancelled is an error.
struct WayOut {
  bool proxied = false;
  std::string host;
};

Result<WayOut> look_up_way_out(Exchange& exchange, const std::string& url) {
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), url.c_str(), exchange.cancellable,
                                guarded_fn<"http proxy look-up", on_proxy_lookup>(), &exchange);
  wait_for_step(exchange);
  if (exchange.proxies == nullptr) {
    const bool cancelled = exchange.deadline_passed;
    std::string why =
        cancelled ? "the proxy settings gave no answer in time" : "proxy look-up: " + exchange.error.message();
    exchange.error.reset();
    return std::unexpected(Error{Errc::proxy, describe(url, why)});
  }
  WayOut way;
  const char* first = exchange.proxies[0];
  if (first != nullptr && g_ascii_strncasecmp(first, "direct://", 9) != 0) {
    way.proxied = true;
    if (GUri* proxy = g_uri_parse(first, G_URI_FLAGS_NONE, nullptr); proxy != nullptr) {
      if (const char* host = g_uri_get_host(proxy); host != nullptr) way.host = host;
      g_uri_unref(proxy);
    }
  }
  g_clear_pointer(&exchange.proxies, g_strfreev);
  return way;
}

// Whether an https exchange through a proxy ended before any TLS session with the host: what
// failed or answered was the proxy. A failed TLS handshake is not counted: that is a certificate
// the proxy's tunnel led to, judged as any other.
bool ended_at_proxy(const WayOut& way, SoupMessage* message, const GError* error) {
  if (!way.proxied || soup_message_get_tls_peer_certificate(message) != nullptr) return false;
  if (GUri* uri = soup_message_get_uri(message); g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") != 0) return false;
  return error == nullptr || error->domain != G_TLS_ERROR;
}

Error proxy_error(const WayOut& way, const std::string& url, const std::string& what) {
  return Error{Errc::proxy, describe(url, "the proxy " + (way.host.empty() ? std::string("") : way.host + " ") + what),
               way.host};
}

// The error for an exchange that ended at the proxy: with its status when it answered one.
Error proxy_failure(const WayOut& way, const std::string& url, SoupMessage* message, const Exchange& exchange) {
  if (exchange.stream != nullptr || !exchange.error) {
    const auto status = soup_message_get_status(message);
    if (status == SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED) {
      auto error = proxy_error(way, url, "asks for a sign-in");
      // The dialog and the engine name the proxy as its challenge did.
      error.code = Errc::proxy_sign_in;
      if (!exchange.sign_in_proxy.empty()) error.subject = exchange.sign_in_proxy;
      return error;
    }
    return proxy_error(way, url, "answered " + std::to_string(static_cast<int>(status)));
  }
  if (exchange.deadline_passed) return proxy_error(way, url, "gave no answer in time");
  return proxy_error(way, url, "failed: " + exchange.error.message());
}

Error error_from(const Exchange& exchange, const HttpRequest& request) {
  const GError* error = exchange.error.get();
  if (exchange.left_https)
    return Error{Errc::refused, describe(request.url, "redirected to an address that is not https")};
  if (exchange.pin_needed) {
    return Error{Errc::certificate_pin, describe(request.url, "the client certificate's token asks for its PIN"),
                 *exchange.pin_needed};
  }
  if (exchange.certificate_file) {
    return Error{exchange.certificate_file->code, describe(request.url, exchange.certificate_file->message),
                 exchange.certificate_file->subject};
  }
  if (exchange.certificate_choice) {
    return Error{Errc::certificate_choice, describe(request.url, "several client certificates fit; none was chosen")};
  }
  if (exchange.certificate_missing) {
    return Error{Errc::client_certificate,
                 describe(request.url, "the host asks for a client certificate this computer does not have"),
                 exchange.missing_card};
  }
  if (exchange.deadline_passed || error_of(error, Errc::network).code == Errc::timeout) {
    return Error{Errc::timeout,
                 describe(request.url, "no complete answer within " + std::to_string(request.timeout.count()) + " ms")};
  }
  return Error{Errc::network, describe(request.url, error_text(error))};
}

// Checks an address before anything is sent; the parsed form, or why it is refused.
Result<GUri*> parse_http_uri(const std::string& url, bool https_only) {
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  if (uri == nullptr) return fail(Errc::parse, describe(url, "not a valid address"));
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if ((g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0) || host == nullptr ||
      *host == '\0') {
    g_uri_unref(uri);
    return fail(Errc::parse, describe(url, "not an http or https address"));
  }
  if (https_only && g_ascii_strcasecmp(scheme, "https") != 0) {
    g_uri_unref(uri);
    return fail(Errc::refused, describe(url, "not an https address"));
  }
  return uri;
}

// The form error_from() reports a download's failures in.
HttpRequest as_request(const HttpDownload& download, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = download.url;
  request.timeout = timeout;
  return request;
}

// A timer on the exchange's context that cancels it when it fires; replaced at each step.
struct StepTimer {
  Exchange& exchange;
  SourceRef source;

  void arm(std::chrono::milliseconds after) {
    disarm();
    const auto ms = std::clamp<std::int64_t>(after.count(), 1, G_MAXUINT);
    source = SourceRef::adopt(g_timeout_source_new(static_cast<guint>(ms)));
    g_source_set_callback(source.get(), guarded_fn<"http download step deadline", on_deadline>(), &exchange, nullptr);
    g_source_attach(source.get(), exchange.context);
  }
  void disarm() { source.reset(); }
};

}  // namespace

Result<HttpDownloadHead> http_download(const HttpDownload& request, const HttpDownloadSink& sink) {
  auto parsed = parse_http_uri(request.url, request.https_only);
  if (!parsed) return std::unexpected(parsed.error());
  GUri* uri = *parsed;

  ThreadSession& owner = thread_session();
  Exchange exchange;
  const auto longest = std::max(request.connect_timeout, request.idle_timeout);
  const auto io_timeout_s = static_cast<guint>(std::max<std::int64_t>((longest.count() + 999) / 1000, 1));
  SoupSession* session = owner.session;
  SoupMessage* message =
      begin_exchange(owner, exchange, uri, request.user_agent, request.accept, io_timeout_s, request.https_only);

  Result<HttpDownloadHead> outcome = fail(Errc::network, describe(request.url, "no answer"));
  {
    StepTimer timer{exchange, {}};
    timer.arm(request.connect_timeout);
    const auto way = look_up_way_out(exchange, request.url);
    if (way) {
      soup_session_send_async(session, message, G_PRIORITY_DEFAULT, exchange.cancellable,
                              guarded_fn<"http download send", on_sent>(), &exchange);
      wait_for_step(exchange);
    }
    const auto stalled = [&](std::chrono::milliseconds limit, std::string_view phase) {
      return Error{Errc::timeout,
                   describe(request.url, std::string(phase) + " for " + std::to_string(limit.count()) + " ms")};
    };

    if (!way) {
      outcome = std::unexpected(way.error());
    } else if (ended_at_proxy(*way, message, exchange.error.get())) {
      outcome = std::unexpected(proxy_failure(*way, request.url, message, exchange));
      if (exchange.stream != nullptr) {
        g_cancellable_cancel(exchange.cancellable);
        g_input_stream_close(exchange.stream, exchange.cancellable, nullptr);
        g_clear_object(&exchange.stream);
      }
    } else if (exchange.stream == nullptr) {
      outcome = exchange.deadline_passed
                    ? std::unexpected(stalled(request.connect_timeout, "no answer"))
                    : std::unexpected(error_from(exchange, as_request(request, request.connect_timeout)));
    } else {
      HttpDownloadHead head;
      head.status = static_cast<int>(soup_message_get_status(message));
      SoupMessageHeaders* headers = soup_message_get_response_headers(message);
      if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
        head.content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
      }
      bool ended_early = false;
      if (auto accepted = sink.head(head); !accepted) {
        outcome = std::unexpected(accepted.error());
        ended_early = true;
      }
      while (!ended_early) {
        timer.arm(request.idle_timeout);
        g_input_stream_read_bytes_async(exchange.stream, read_chunk, G_PRIORITY_DEFAULT, exchange.cancellable,
                                        guarded_fn<"http download read", on_read>(), &exchange);
        wait_for_step(exchange);
        if (exchange.chunk == nullptr) {
          outcome = exchange.deadline_passed
                        ? std::unexpected(stalled(request.idle_timeout, "the answer stalled"))
                        : std::unexpected(error_from(exchange, as_request(request, request.connect_timeout)));
          ended_early = true;
          break;
        }
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(exchange.chunk, &size));
        if (size == 0) {
          g_clear_pointer(&exchange.chunk, g_bytes_unref);
          outcome = head;
          break;
        }
        auto taken = sink.chunk(std::span<const char>(bytes, size));
        g_clear_pointer(&exchange.chunk, g_bytes_unref);
        if (!taken) {
          outcome = std::unexpected(taken.error());
          ended_early = true;
        }
      }
      timer.disarm();
      if (ended_early) g_cancellable_cancel(exchange.cancellable);
      g_input_stream_close(exchange.stream, exchange.cancellable, nullptr);
      g_clear_object(&exchange.stream);
    }
  }

  end_exchange(owner, exchange, message);
  return outcome;
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  auto parsed = parse_http_uri(request.url, request.https_only);
  if (!parsed) return std::unexpected(parsed.error());
  GUri* uri = *parsed;

  ThreadSession& owner = thread_session();
  Exchange exchange;
  const auto timeout_ms = std::max<std::int64_t>(request.timeout.count(), 1);
  const auto io_timeout_s = static_cast<guint>(std::max<std::int64_t>((timeout_ms + 999) / 1000, 1));
  SoupSession* session = owner.session;
  SoupMessage* message =
      begin_exchange(owner, exchange, uri, request.user_agent, request.accept, io_timeout_s, request.https_only);

  auto deadline =
      SourceRef::adopt(g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(timeout_ms, G_MAXUINT))));
  g_source_set_callback(deadline.get(), guarded_fn<"http deadline", on_deadline>(), &exchange, nullptr);
  g_source_attach(deadline.get(), exchange.context);

  Result<HttpResponse> outcome = fail(Errc::network, describe(request.url, "no answer"));
  const auto way = look_up_way_out(exchange, request.url);
  if (way) {
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, exchange.cancellable,
                            guarded_fn<"http send", on_sent>(), &exchange);
    wait_for_step(exchange);
  }

  if (!way) {
    outcome = std::unexpected(way.error());
  } else if (exchange.stream == nullptr) {
    outcome = std::unexpected(ended_at_proxy(*way, message, exchange.error.get())
                                  ? proxy_failure(*way, request.url, message, exchange)
                                  : error_from(exchange, request));
  } else if (ended_at_proxy(*way, message, nullptr)) {
    // The proxy's own answer to the tunnel request; the host was never reached.
    outcome = std::unexpected(proxy_failure(*way, request.url, message, exchange));
    g_cancellable_cancel(exchange.cancellable);
    g_input_stream_close(exchange.stream, exchange.cancellable, nullptr);
    g_clear_object(&exchange.stream);
  } else {
    HttpResponse response;
    response.status = static_cast<int>(soup_message_get_status(message));
    const goffset declared = soup_message_headers_get_content_length(soup_message_get_response_headers(message));
    bool too_long =
        !request.status_only && declared > 0 && static_cast<std::uint64_t>(declared) > request.max_body_bytes;
    bool failed = false;
    while (!request.status_only && !too_long && !failed) {
      g_input_stream_read_bytes_async(exchange.stream, read_chunk, G_PRIORITY_DEFAULT, exchange.cancellable,
                                      guarded_fn<"http read", on_read>(), &exchange);
      wait_for_step(exchange);
      if (exchange.chunk == nullptr) {
        failed = true;
        break;
      }
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_bytes_get_data(exchange.chunk, &size));
      if (size == 0) {
        g_clear_pointer(&exchange.chunk, g_bytes_unref);
        break;
      }
      if (response.body.size() + size > request.max_body_bytes) {
        too_long = true;
      } else {
        response.body.append(bytes, size);
      }
      g_clear_pointer(&exchange.chunk, g_bytes_unref);
    }
    if (too_long) {
      outcome = fail(Errc::failed,
                     describe(request.url, "answer longer than " + std::to_string(request.max_body_bytes) + " bytes"));
    } else if (failed) {
      outcome = std::unexpected(error_from(exchange, request));
    } else {
      outcome = std::move(response);
    }
    // An unfinished body would otherwise be drained on close; cancelling first makes the close
    // drop the connection at once instead.
    if (too_long || failed || request.status_only) g_cancellable_cancel(exchange.cancellable);
    g_input_stream_close(exchange.stream, exchange.cancellable, nullptr);
    g_clear_object(&exchange.stream);
  }

  deadline.reset();  // before the exchange's clean-up runs what is due on its context
  end_exchange(owner, exchange, message);
  return outcome;
}

}  // namespace kv::platform::gtk
