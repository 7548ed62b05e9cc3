// SPDX-License-Identifier: Apache-2.0
#include "http_server.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>  // before Boost 1.74's asio, whose awaitable.hpp uses std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "metrics.h"
#include "request_plan.h"
#include "results_store.h"
#include "sonara_vocabulary.h"
#include "worker_pool.h"

namespace sonara_serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A body read in pieces of this size; a slow body must bring PROGRESS_BYTES within each read
// timeout.
constexpr size_t PIECE_BYTES = 64 * 1024;
// The read timeout is re-armed only after 16 KiB have arrived since the last re-arm. A client
// trickling a few bytes per timeout period is still cut, even though each read succeeds.
constexpr uint64_t PROGRESS_BYTES = 16 * 1024;
// How long, and how much, of a refused request's body is read and dropped before the close.
constexpr std::chrono::milliseconds LINGER_TIME{2000};
// 64 MiB.
constexpr uint64_t LINGER_BYTES = 64ull << 20;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds since the epoch, taken modulo 1000. For example, 1700000000123 ms gives 123,
    // printed as the .123 fraction after the whole seconds.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

// One JSON line on standard error, written by one call so lines never mix.
void log_line(nlohmann::json line) {
    line["time"] = utc_now();
    // The replace handler swaps invalid UTF-8 (say, in a logged target) for a replacement
    // character instead of throwing.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        // On an error or a zero write, the rest of the line is dropped without retry. A partial
        // write resumes at done.
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

std::chrono::steady_clock::duration seconds(double value) {
    // Converts fractional seconds to clock ticks. For example, 2.5 becomes 2500 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

bool parse_listen(const std::string &text, tcp::endpoint &endpoint, std::string &why) {
    // Splits at the last colon, so [::1]:8080 splits before 8080. A trailing colon or no colon is
    // refused here, and an empty port never reaches stoul.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        why = "--listen: '" + text + "' is not ADDR:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    // The digit and length checks come before stoul, so stoul cannot throw. 99999 passes both and
    // is refused by the > 65535 test.
    if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5 ||
        std::stoul(port_text) > 65535) {
        why = "--listen: '" + port_text + "' is not a port from 0 to 65535";
        return false;
    }
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) {
        why = "--listen: '" + host + "' is not an IP address";
        return false;
    }
    // Port 0 is accepted, and the log below prints the port actually bound via local_endpoint.
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port_text)));
    return true;
}

std::string endpoint_text(const tcp::endpoint &endpoint) {
    const asio::ip::address address = endpoint.address();
    // IPv6 hosts are bracketed, so the port's colon is unambiguous, matching what parse_listen
    // accepts.
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

class Connection;

class Server {
public:
    // Members are built in declaration order, so metrics_ and store_ exist before pool_ is handed
    // a reference and a raw pointer to them. store_ is null when no store path is given.
    Server(const ServeOptions &options, std::shared_ptr<const CheckSettings> settings)
        : options_(options),
          store_(options.store.empty() ? nullptr : std::make_unique<ResultsStore>(options.store)),
          pool_(options.workers, options.queue, std::move(settings),
                SpoolRules{spool_folder(options), options.spool_above}, metrics_, store_.get()),
          acceptor_(io_),
          signals_(io_, SIGTERM, SIGINT, SIGHUP),
          drain_timer_(io_) {}

    bool listen(std::string &why) {
        tcp::endpoint endpoint;
        if (!parse_listen(options_.listen, endpoint, why)) return false;
        boost::system::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        // Each step runs only if the ones before succeeded, so a single error_code yields one
        // message naming the first failure.
        if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            why = "cannot listen on " + options_.listen + ": " + error.message();
            return false;
        }
        log_line({{"event", "listening"}, {"address", endpoint_text(acceptor_.local_endpoint())},
                  {"workers", pool_.workers()}, {"configuration", pool_.settings()->configuration}});
        return true;
    }

    int run() {
        accept();
        wait_for_signal();
        // io_.run returns once drain or leave calls io_.stop. After that, no handler runs again.
        io_.run();
        // Set before the pool stops, so a Connection destroyed from here on calls leave without
        // touching io_.
        stopped_ = true;
        // After a drain that timed out, uploads still waiting for a worker are dropped: their
        // connections are gone with the loop.
        pool_.stop(drain_timed_out_);
        if (store_) store_->close();
        // This is the one thread left. A second SIGTERM (a supervisor's, during the drain) must not
        // end the process once the signal set goes and restores the default action: block them.
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        log_line({{"event", "stopped"}});
        return 0;
    }

    asio::io_context &io() { return io_; }
    const ServeOptions &options() const { return options_; }
    WorkerPool &pool() { return pool_; }
    Metrics &metrics() { return metrics_; }
    bool draining() const { return draining_; }

    void enter(Connection *connection) {
        // enter and leave keep the connection gauge equal to the set's size.
        connections_.insert(connection);
        metrics_.set_connections(connections_.size());
    }
    void leave(Connection *connection) {
        connections_.erase(connection);
        metrics_.set_connections(connections_.size());
        // During a drain, the last connection to go stops the loop. stopped_ keeps destructors
        // that run after io_.run returned from calling stop again.
        if (draining_ && !stopped_ && connections_.empty()) io_.stop();
    }

private:
    static std::string spool_folder(const ServeOptions &options) {
        // Uses spool_dir if set, else TMPDIR if set and non-empty, else /tmp.
        if (!options.spool_dir.empty()) return options.spool_dir;
        const char *tmp = std::getenv("TMPDIR");
        return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    void accept();
    void refuse_connection(tcp::socket socket);
    void wait_for_signal();
    void drain(int signal);
    void reload();

    // Declared before io_: the handlers io_ still holds when it goes (a drain that timed out)
    // hold connections, whose destructors reach these.
    const ServeOptions &options_;
    Metrics metrics_;
    std::unordered_set<Connection *> connections_;
    bool draining_ = false;
    bool stopped_ = false;  // io_ has returned: nothing runs on it any more
    bool drain_timed_out_ = false;
    std::unique_ptr<ResultsStore> store_;
    // Concurrency hint 1, run only by run()'s thread. connections_ and the flags are read and
    // written with no lock, and worker answers come back through asio::post.
    asio::io_context io_{1};
    WorkerPool pool_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer drain_timer_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // remote_ stays empty when remote_endpoint fails, for example when the client is already gone.
    // Registering here makes the server's cap and drain see the connection.
    Connection(Server &server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
        boost::system::error_code error;
        const tcp::endpoint remote = stream_.socket().remote_endpoint(error);
        if (!error) remote_ = endpoint_text(remote);
        server_.enter(this);
    }
    // Runs when the last shared_ptr, held by pending handlers, is released. The connection then
    // leaves the server's set.
    ~Connection() { server_.leave(this); }

    void start() { wait_for_request(); }

    // Draining: a connection waiting for its next request is closed; one with a request in
    // hand finishes it first.
    void close_if_idle() {
        // in_hand_ is true from read_header until written or close, so only connections between
        // requests are cut.
        if (!in_hand_) {
            boost::system::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            // cancel makes the pending read complete with an error, and its handler then closes
            // the connection.
            stream_.cancel();
        }
    }

private:
    const ServeOptions &options() const { return server_.options(); }

    void wait_for_request() {
        if (server_.draining()) return close();
        // Bytes of a pipelined request left in buffer_ go straight to the header parser, with no
        // read and no idle timeout.
        if (buffer_.size() > 0) return read_header();  // a pipelined request is here already
        // The first request gets read_timeout; the wait between later requests on a kept-alive
        // connection uses idle_timeout.
        stream_.expires_after(seconds(first_ ? options().read_timeout : options().idle_timeout));
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code error, size_t n) {
            // Committed even on error, so bytes that arrived still count if the read failed.
            self->buffer_.commit(n);
            // A drain that began before this request's first bytes were taken closes it unread (a
            // client sees a closed connection it may retry), never half-read.
            if (error || self->server_.draining()) return self->close();
            self->read_header();
        });
    }

    void read_header() {
        in_hand_ = true;
        first_ = false;
        start_ = Clock::now();
        received_ = 0;
        records_ = 0;
        // A fresh parser for each request, since one beast parser handles a single message.
        parser_.emplace();
        // header_limit takes a uint32_t. A larger max_header_bytes, such as 5000000000, is clamped
        // to 4294967295.
        parser_->header_limit(static_cast<uint32_t>(std::min<uint64_t>(options().max_header_bytes,
                                                                     std::numeric_limits<uint32_t>::max())));
        // beast's own body limit is lifted so the byte count here can answer 413 with its own
        // message.
        parser_->body_limit(std::numeric_limits<uint64_t>::max());  // counted here, to answer 413
        stream_.expires_after(seconds(options().read_timeout));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        // The header-size case is tested before the generic error branch, so it gets 431 and not
        // 400.
        if (error == http::error::header_limit) {
            server_.metrics().rejected(Rejection::headers_too_large);
            return refuse(431, "the request line and headers pass " + std::to_string(options().max_header_bytes) +
                                   " bytes");
        }
        if (error == beast::error::timeout) return cut("the headers did not arrive within the read timeout");
        // The client closed between requests: closed without an answer or a log line.
        if (error == http::error::end_of_stream || error == asio::error::eof) return close();
        if (error) return refuse(400, "malformed request: " + error.message());
        const auto &request = parser_->get();
        method_ = std::string(request.method_string());
        target_ = std::string(request.target());
        size_t fields = 0;
        // Counts fields by walking them; a header count over max_headers is 431 even when their
        // bytes fit.
        for (auto it = request.begin(); it != request.end(); ++it) ++fields;
        if (fields > options().max_headers) {
            server_.metrics().rejected(Rejection::headers_too_large);
            return refuse(431, "more than " + std::to_string(options().max_headers) + " header fields");
        }
        std::string_view path, query;
        split_target(view(request.target()), path, query);
        if (path == "/v1/check") {
            // 405 carries an Allow header naming the one accepted method.
            if (request.method() != http::verb::post) return refuse(405, "use POST for /v1/check", "POST");
            return begin_upload(query);
        }
        if (path == "/healthz" || path == "/readyz" || path == "/metrics" || path == "/v1/version") {
            if (request.method() != http::verb::get && request.method() != http::verb::head) {
                return refuse(405, "use GET for " + std::string(path), "GET, HEAD");
            }
            return answer_get(path);
        }
        return refuse(404, "no such resource: " + std::string(path));
    }

    void begin_upload(std::string_view query) {
        auto upload = std::make_unique<Upload>();
        Refusal refusal;
        // Every refusal from here on comes before the body is read, so refuse sets linger_.
        if (!parse_check_query(query, upload->query, refusal)) return refuse(refusal.status, refusal.message);
        std::string why;
        if (!supported(upload->query, why)) return refuse(400, why);
        const auto &request = parser_->get();
        // false with status 0 is not a refusal, and the upload goes on with whatever boundary was
        // set. Only a non-zero status refuses.
        if (multipart_boundary(view(request[http::field::content_type]), upload->boundary, refusal) == false &&
            refusal.status != 0) {
            return refuse(refusal.status, refusal.message);
        }
        const boost::optional<uint64_t> declared = parser_->content_length();
        // Only a declared length can be refused up front. A body with no Content-Length is counted
        // against max_body in on_body as it arrives.
        if (declared && *declared > options().max_body) {
            server_.metrics().rejected(Rejection::too_large);
            return refuse(413, "the body's Content-Length " + std::to_string(*declared) + " passes the limit of " +
                                   std::to_string(options().max_body) + " bytes");
        }
        // A full queue is refused before the body is read. submit can still fail later in
        // body_read if the queue fills meanwhile.
        if (!server_.pool().has_room()) {
            server_.metrics().rejected(Rejection::queue_full);
            return refuse(503, "every worker is busy and the queue is full: try again", {}, true);
        }
        upload_ = std::move(upload);
        // A declared body over spool_above goes to a file from its first byte. A smaller one gets
        // its exact size reserved in memory.
        if (declared && *declared > options().spool_above) {
            // start_spool has already answered on failure, so this only returns.
            if (!start_spool()) return;
        } else if (declared) {
            upload_->memory.reserve(static_cast<size_t>(*declared));
        }
        piece_ = std::make_unique<char[]>(PIECE_BYTES);
        since_progress_ = 0;
        // 100 Continue goes out only when asked for and the body is not already complete. It is
        // written raw, ahead of beast's serializer, and sizeof - 1 drops the NUL.
        if (beast::iequals(request[http::field::expect], "100-continue") && !parser_->is_done()) {
            static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                              [self = shared_from_this()](beast::error_code error, size_t) {
                                  if (error) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    bool start_spool() {
        upload_->spool_fd = open_spool_file(spool_folder());
        // The refusal answers with the open call's errno.
        if (upload_->spool_fd < 0) {
            refuse(500, std::string("cannot spool the body: ") + std::strerror(errno));
            return false;
        }
        // Moves bytes already gathered in memory into the file first, so the body stays in order.
        if (!upload_->memory.empty() && !spool(upload_->memory.data(), upload_->memory.size())) return false;
        // Swapping with an empty string releases the reserved capacity, which clear would keep.
        std::string().swap(upload_->memory);
        return true;
    }

    std::string spool_folder() const {
        if (!options().spool_dir.empty()) return options().spool_dir;
        const char *tmp = std::getenv("TMPDIR");
        return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    bool spool(const char *data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t wrote = ::write(upload_->spool_fd, data + done, size - done);
            // EINTR retries the same write. Any other failure, or a zero write, answers 500 and
            // returns false so callers stop.
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                refuse(500, std::string("cannot spool the body: ") + std::strerror(errno));
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        return true;
    }

    void read_body() {
        // A zero-length body, or one already wholly in buffer_, ends here without a read.
        if (parser_->is_done()) return body_read();
        auto &body = parser_->get().body();
        // The buffer_body points into piece_. After the read, body.size is the room left, so
        // on_body computes got = PIECE_BYTES - size. For example, 65536 - 61440 = 4096 bytes.
        body.data = piece_.get();
        body.size = PIECE_BYTES;
        http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, size_t) {
            self->on_body(error);
        });
    }

    void on_body(beast::error_code error) {
        // need_buffer only means piece_ is full, which here is normal progress.
        if (error == http::error::need_buffer) error = {};
        if (error == beast::error::timeout) return cut("the body did not keep coming within the read timeout");
        if (error) return refuse(400, "malformed body: " + error.message());
        const size_t got = PIECE_BYTES - parser_->get().body().size;
        received_ += got;
        server_.metrics().bytes_in(got);
        // Checked after adding each piece. With max_body 100 and pieces of 60, the second piece
        // makes 120 and answers 413.
        if (received_ > options().max_body) {
            server_.metrics().rejected(Rejection::too_large);
            return refuse(413, "the body passes the limit of " + std::to_string(options().max_body) + " bytes");
        }
        // A body that passes spool_above in memory, as one with no Content-Length can, moves to a
        // file mid-upload.
        if (upload_->spool_fd < 0 && upload_->memory.size() + got > options().spool_above && !start_spool()) return;
        if (upload_->spool_fd >= 0) {
            if (!spool(piece_.get(), got)) return;
        } else {
            upload_->memory.append(piece_.get(), got);
        }
        since_progress_ += got;
        // For example, with 16 KiB needed, eight 4 KiB pieces re-arm the timer twice.
        if (since_progress_ >= PROGRESS_BYTES) {
            since_progress_ = 0;
            stream_.expires_after(seconds(options().read_timeout));
        }
        read_body();
    }

    void body_read() {
        piece_.reset();
        // No timeout while the upload waits in the queue or is checked.
        stream_.expires_never();
        upload_->size = received_;
        // Saved before the parser is reset in written, since respond runs later from the posted
        // handler.
        keep_alive_ = parser_->get().keep_alive();
        auto self = shared_from_this();
        const bool queued = server_.pool().submit(std::move(upload_), [self](Answer answer) {
            // The answer is posted to the connection's executor, so respond runs on the io thread.
            // self keeps the connection alive until then.
            asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                self->respond(std::move(answer), self->keep_alive_);
            });
        });
        // The queue filled while the body was read. The body is consumed, so this 503 is not a
        // refusal and needs no linger.
        if (!queued) {
            server_.metrics().rejected(Rejection::queue_full);
            Answer busy = error_answer(503, "every worker is busy and the queue is full: try again");
            respond(std::move(busy), keep_alive_, true);
        }
    }

    void answer_get(std::string_view path) {
        // A GET whose body is not fully parsed can't be reused, since the unread bytes would be
        // taken as the next request.
        const bool keep = parser_->is_done() && parser_->get().keep_alive();
        Answer answer;
        answer.content_type = "application/json";
        if (path == "/healthz") {
            answer.body = "{\"status\":\"alive\"}\n";
        } else if (path == "/readyz") {
            const bool ready = !server_.draining() && server_.pool().has_room();
            answer.status = ready ? 200 : 503;
            // When both apply, draining is reported ahead of busy.
            answer.body = std::string("{\"status\":\"") + (ready ? "ready" : server_.draining() ? "draining" : "busy") +
                          "\"}\n";
        } else if (path == "/metrics") {
            answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
            answer.body = server_.metrics().text();
        } else {
            const nlohmann::json version = {
                {"sonara", sonara_archive_version()},
                {"libsonara", sonara_archive_component_version("libsonara")},
                {"vendor", sonara_archive_component_version("vendor")},
                {"results_schema", sonara_vocabulary::RESULTS_SCHEMA},
                {"configuration", server_.pool().settings()->configuration}};
            answer.body = version.dump() + "\n";
        }
        // Only /readyz can be 503 here; respond sets Retry-After on any 503 as well.
        respond(std::move(answer), keep, answer.status == 503);
    }

    // An answer before the body was read: the connection can't be reused.
    void refuse(int status, const std::string &message, const std::string &allow = {}, bool retry = false) {
        Answer answer = error_answer(status, message);
        linger_ = true;
        respond(std::move(answer), false, retry, allow);
    }

    // A request cut without an answer (a read timeout): logged, counted, closed.
    void cut(const std::string &why) {
        server_.metrics().rejected(Rejection::timeout);
        // Counted in the metrics and the log as 408, though no answer is written.
        server_.metrics().request(408, std::chrono::duration<double>(Clock::now() - start_).count());
        log_line({{"event", "request"}, {"remote", remote_}, {"method", method_.empty() ? nullptr : nlohmann::json(method_)},
                  {"target", target_.empty() ? nullptr : nlohmann::json(target_)}, {"status", 408},
                  {"bytes_in", received_}, {"bytes_out", 0}, {"seconds", std::chrono::duration<double>(Clock::now() - start_).count()},
                  {"error", why}});
        close();
    }

    void respond(Answer answer, bool keep_alive, bool retry = false, const std::string &allow = {}) {
        // The response is a shared_ptr captured by the write handler, so it lives until
        // async_write completes.
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), 11);
        response->set(http::field::server, std::string("sonara/") + sonara_archive_version());
        response->set(http::field::content_type, answer.content_type);
        if (retry || answer.status == 503) response->set(http::field::retry_after, "1");
        if (!allow.empty()) response->set(http::field::allow, allow);
        // A drain forces Connection: close on every answer.
        const bool keep = keep_alive && !server_.draining();
        response->keep_alive(keep);
        if (method_ != "HEAD") response->body() = std::move(answer.body);
        response->prepare_payload();
        // For HEAD the body stays in answer, unmoved. prepare_payload set length 0, so
        // Content-Length is reset to the size a GET would get.
        if (method_ == "HEAD") response->content_length(answer.body.size());
        status_ = answer.status;
        records_ = answer.records;
        // The write timeout is read_timeout, but never less than 30 seconds.
        stream_.expires_after(seconds(std::max(options().read_timeout, 30.0)));
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keep](beast::error_code error, size_t written) {
                              self->written(error, written, keep);
                          });
    }

    void written(beast::error_code error, size_t bytes_out, bool keep) {
        const double took = std::chrono::duration<double>(Clock::now() - start_).count();
        server_.metrics().request(status_, took);
        nlohmann::json line = {{"event", "request"}, {"remote", remote_}, {"method", method_.empty() ? nullptr : nlohmann::json(method_)},
                               {"target", target_.empty() ? nullptr : nlohmann::json(target_)}, {"status", status_},
                               {"bytes_in", received_}, {"bytes_out", bytes_out}, {"seconds", took}, {"records", records_}};
        // A failed write is still logged with the status meant to be sent, and it counts in the
        // metrics.
        if (error) line["error"] = "the answer could not be written: " + error.message();
        log_line(std::move(line));
        // Per-request state is cleared before the next step, so a lingering or reused connection
        // starts clean.
        in_hand_ = false;
        method_.clear();
        target_.clear();
        parser_.reset();
        upload_.reset();
        // Linger only after a refusal that went out. A write error or keep false closes, and
        // anything else reads the next request.
        if (!error && linger_) return linger();
        if (error || !keep) return close();
        wait_for_request();
    }

    // After an answer sent before the body was read: the sending side is shut, and what the client
    // still sends is read and dropped for a while (bounded in time and bytes) before the close, so a
    // client that sends its whole body before reading (as most do) reads the answer instead of
    // losing it to a reset.
    void linger() {
        linger_ = false;
        boost::system::error_code ignored;
        // Shutting the sending side gives the client end-of-stream after the answer while its body
        // is still read.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // piece_ already exists when the refusal came in the middle of the body.
        if (!piece_) piece_ = std::make_unique<char[]>(PIECE_BYTES);
        stream_.expires_after(LINGER_TIME);
        drop_more(0);
    }

    void drop_more(uint64_t dropped) {
        // Ends at 64 MiB dropped, on a drain, or when a read fails. LINGER_TIME's expiry makes the
        // read fail with a timeout, which also closes.
        if (dropped >= LINGER_BYTES || server_.draining()) return close();
        stream_.async_read_some(asio::buffer(piece_.get(), PIECE_BYTES),
                                [self = shared_from_this(), dropped](beast::error_code error, size_t count) {
                                    if (error) return self->close();
                                    self->drop_more(dropped + count);
                                });
    }

    void close() {
        in_hand_ = false;
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Shutting the send side before closing lets the peer see an orderly end of stream for
        // what was already written.
        stream_.close();
    }

    Server &server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<char[]> piece_;
    std::unique_ptr<Upload> upload_;
    std::string remote_, method_, target_;
    Clock::time_point start_ = Clock::now();
    uint64_t received_ = 0, since_progress_ = 0;
    size_t records_ = 0;
    int status_ = 0;
    bool first_ = true, in_hand_ = false, keep_alive_ = false;
    bool linger_ = false;  // the answer went out before the body was read

    friend class Server;
};

void Server::accept() {
    // Each connection gets its own strand on io_, which has a single thread.
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code error, tcp::socket socket) {
        // An aborted accept, or a closed acceptor after a drain, ends the loop. Any other accept
        // error skips that one connection and accepts again.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!error) {
            // A connection over the cap gets a 503 without a Connection object, so it never counts
            // in connections_.
            if (connections_.size() >= options_.max_connections) {
                refuse_connection(std::move(socket));
            } else {
                std::make_shared<Connection>(*this, std::move(socket))->start();
            }
        }
        accept();
    });
}

// One connection past the cap: a short 503, written without waiting, and closed.
void Server::refuse_connection(tcp::socket socket) {
    metrics_.rejected(Rejection::too_many_connections);
    // Built once: the status line, headers and body with its exact Content-Length.
    static const std::string BUSY = [] {
        const std::string body = "{\"error\":\"too many connections: try again\",\"status\":503}\n";
        return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
               "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    boost::system::error_code ignored;
    // Non-blocking, so write_some never stalls the loop. A partial or failed write is ignored and
    // the socket is closed anyway.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(BUSY), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void Server::wait_for_signal() {
    signals_.async_wait([this](beast::error_code error, int signal) {
        if (error) return;
        // SIGHUP reloads and re-arms the wait. SIGTERM or SIGINT drains, and the wait is not
        // re-armed.
        if (signal == SIGHUP) {
            reload();
            wait_for_signal();
        } else {
            drain(signal);
        }
    });
}

void Server::drain(int signal) {
    draining_ = true;
    // Only SIGTERM and SIGINT reach drain, so anything but SIGTERM is logged as SIGINT.
    log_line({{"event", "draining"}, {"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"},
              {"connections", connections_.size()}, {"drain_seconds", options_.drain_seconds}});
    boost::system::error_code ignored;
    // Closing the acceptor ends the accept loop; cancelling the signal set ends the signal wait.
    acceptor_.close(ignored);
    signals_.cancel();
    // Walks a copy of the set, so the loop does not rely on connections_ staying unchanged while
    // each one is closed.
    for (Connection *connection : std::vector<Connection *>(connections_.begin(), connections_.end())) {
        connection->close_if_idle();
    }
    // With no connections, the loop stops at once. Otherwise leave stops it when the last one
    // goes, or the timer does first.
    if (connections_.empty()) return io_.stop();
    drain_timer_.expires_after(seconds(options_.drain_seconds));
    drain_timer_.async_wait([this](beast::error_code error) {
        if (error) return;
        log_line({{"event", "drain_timeout"}, {"connections", connections_.size()}});
        // Marks the drain as timed out before io_.stop, so run tells pool_.stop to drop the
        // waiting uploads.
        drain_timed_out_ = true;
        io_.stop();
    });
}

void Server::reload() {
    // Starts from a copy of the running settings, so --policy and the other flags carry over. A
    // refused load leaves the pool's settings untouched.
    CheckSettings settings = *pool_.settings();
    std::string why;
    if (!load_configuration(options_.configuration, settings, why)) {
        metrics_.reload(false);
        log_line({{"event", "reload"}, {"accepted", false}, {"error", why},
                  {"message", "reload refused: keeping the running configuration"}});
        return;
    }
    metrics_.reload(true);
    // The pool gets a new settings object; the shared one is never changed in place.
    pool_.set_settings(std::make_shared<const CheckSettings>(std::move(settings)));
    log_line({{"event", "reload"}, {"accepted", true}, {"configuration", pool_.settings()->configuration}});
}

}  // namespace

int run_serve(const ServeOptions &options) {
    CheckSettings settings = options.check;
    std::string why;
    // The configuration is loaded before the server exists, so a bad one exits with the usage
    // status before any port is opened.
    if (!load_configuration(options.configuration, settings, why)) {
        log_line({{"event", "error"}, {"error", why}});
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    // Signals are taken by the server's signal set; block SIGPIPE so a client that goes away is a
    // write error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(options, std::make_shared<const CheckSettings>(std::move(settings)));
    if (!server.listen(why)) {
        log_line({{"event", "error"}, {"error", why}});
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    return server.run();
}

}  // namespace sonara_serve
