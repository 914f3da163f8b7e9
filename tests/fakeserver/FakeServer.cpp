/*
 * Serves the control protocol on a loopback TCP port and lets a test watch and steer it. One
 * thread accepts connections, and each connection has a reader thread that splits the input into
 * lines and passes them to handleLine. A line is answered from a matching script, by the
 * connection itself or by the shared FakeState; replies end in the prompt unless a script gives
 * raw chunks. Resulting notices go to the subscribed connections, and an optional clock thread
 * advances the state. Separate locks guard the connection list, the state, the received lines, the
 * log, the clock and each connection's writes and replies.
 */
#include "tests/fakeserver/FakeServer.h"
#include "tests/fakeserver/FakeLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxfake {

namespace {

constexpr const char* kPrompt = "\nqxs>";
constexpr size_t kMaxLine = 1 << 20; // a longer line without a line end closes the connection

// Writes every byte; false when the peer is gone or the descriptor failed.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a lost peer into an error return; without it the signal SIGPIPE could
        // end the process. A send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string trimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

// One client, shared between its reader thread, the server's list and whoever looked it up. Other
// threads may only shut the socket down; the reader alone closes it, at the end of readLoop, so
// the descriptor number it copied cannot be reused by another socket under it.
struct FakeServer::Connection {
    int id = 0;
    int fd = -1;          // guarded by writeLock; -1 once closed
    std::mutex writeLock; // one write at a time on the descriptor
    std::mutex replyLock; // keeps the replies in order; guards `held`
    struct Held {
        uint64_t seq;
        std::vector<std::string> chunks;
        int gapMs;
    };
    std::deque<Held> held;
    std::atomic<bool> open{true};
    std::atomic<bool> notify{false};
    std::atomic<bool> vu{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> paused{false};
    std::atomic<uint32_t> sender{0};
    std::thread reader;
    // The file a "attach tail -f" follows on this connection and how far it was sent (reader thread only).
    std::string attached;
    long long attachOffset = 0;

    // Writes the bytes unless the connection is closed; false when nothing could be written.
    bool write(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (fd < 0 || !open)
            return false;
        return writeAll(fd, bytes.data(), bytes.size());
    }
    // Wakes a reader that waits in recv, which then ends its loop and closes the descriptor.
    void shutdownBoth()
    {
        std::lock_guard<std::mutex> lock(writeLock);
        open = false;
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    void closeFd()
    {
        std::lock_guard<std::mutex> lock(writeLock);
        open = false;
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
    }
};

namespace {
// One counter for all connections, so that held replies can be released in the order they were
// made, across connections too.
std::atomic<uint64_t> g_replySeq{0};
}

FakeServer::FakeServer() : FakeServer(FakeState::demo()) {}

FakeServer::FakeServer(FakeState initial)
    : m_state(std::move(initial)), m_greeting("Fake qxserver: control session ready")
{
}

FakeServer::~FakeServer()
{
    stop();
}

// Returns false when already listening, after stop, or when a socket call fails. Port 0 lets the
// system pick a free port, which port() then reports.
bool FakeServer::listen(uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_listenFd >= 0 || m_stopping)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The accept thread waits in poll without a time limit; a byte written to this pipe is what
    // lets stop() end it.
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    m_listenFd = fd;
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

uint16_t FakeServer::port() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_port;
}

// The order matters: the clock ends first, then the accept thread, so that no connection can be
// added while the list is copied. Only then are the listening socket and the pipe closed, since
// that thread polls them. A second call finds nothing left to join or close.
void FakeServer::stop()
{
    startClock(0);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        if (m_wakePipe[1] >= 0) {
            char c = 'x';
            [[maybe_unused]] ssize_t n = ::write(m_wakePipe[1], &c, 1);
        }
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        for (int& fd : m_wakePipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        all = m_connections;
    }
    // All are shut down before the first join, so the readers end side by side. The joins run
    // without m_lock, because each reader takes it on its way out.
    for (auto& conn : all)
        conn->shutdownBoth();
    for (auto& conn : all) {
        if (conn->reader.joinable())
            conn->reader.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connections.clear();
    }
    m_changed.notify_all();
}

void FakeServer::setGreeting(std::string text)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_greeting = std::move(text);
}

// Queues one reply with the prompt added. Chunks given to scriptChunks are sent as they are, so a
// caller there supplies the prompt itself.
void FakeServer::scriptReply(const std::string& command, const std::string& body)
{
    scriptChunks(command, {body + kPrompt}, 0);
}

void FakeServer::scriptChunks(const std::string& command, std::vector<std::string> rawChunks, int gapMs)
{
    // Line ends are dropped because received lines are compared without theirs.
    std::string cmd = command;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
        cmd.pop_back();
    std::lock_guard<std::mutex> lock(m_lock);
    m_scripts.push_back(Script{std::move(cmd), std::move(rawChunks), std::max(0, gapMs)});
}

size_t FakeServer::pendingScripts() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_scripts.size();
}

// Takes the first script that fits and removes it, so each serves once and equal ones are used in
// the order they were queued. The command must equal the line or be followed by a space in it:
// "feed 1" fits "feed 1 200" but not "feed 12".
bool FakeServer::takeScript(const std::string& line, Script& out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        const std::string& c = it->command;
        if (line == c ||
            (line.size() > c.size() && line.compare(0, c.size(), c) == 0 && line[c.size()] == ' ')) {
            out = std::move(*it);
            m_scripts.erase(it);
            return true;
        }
    }
    return false;
}

void FakeServer::holdReplies(bool hold)
{
    if (hold) {
        // From here sendReply stores replies instead of writing them; notices and pushRaw are not
        // held back.
        m_hold = true;
        return;
    }
    m_hold = false;
    // Release: every kept reply, in the order the replies were made. The reply locks are taken in
    // connection order (readers only ever take their own), so a reader that replies meanwhile waits
    // until the kept replies before it are written.
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        all = m_connections;
    }
    // All reply locks stay held until the end, which also keeps the pointers into the `held`
    // queues valid while the sorted list is used.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& conn : all)
        locks.emplace_back(conn->replyLock);
    struct Item {
        uint64_t seq;
        Connection* conn;
        Connection::Held* held;
    };
    std::vector<Item> items;
    for (auto& conn : all)
        for (auto& h : conn->held)
            items.push_back({h.seq, conn.get(), &h});
    // With replies 4 and 7 held on one connection and 5 on another, they are written as 4, 5, 7.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
    for (auto& item : items) {
        for (size_t i = 0; i < item.held->chunks.size(); ++i) {
            if (i > 0 && item.held->gapMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(item.held->gapMs));
            item.conn->write(item.held->chunks[i]);
        }
    }
    for (auto& conn : all)
        conn->held.clear();
}

size_t FakeServer::heldReplies() const
{
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        all = m_connections;
    }
    size_t count = 0;
    for (auto& conn : all) {
        std::lock_guard<std::mutex> lock(conn->replyLock);
        count += conn->held.size();
    }
    return count;
}

void FakeServer::pushNotice(int8_t type, const std::string& payload)
{
    broadcast({Notice{type, payload}});
}

// Takes only the write lock, so the bytes may fall between two chunks of a reply. False for an
// unknown or closed connection.
bool FakeServer::pushRaw(int connection, const std::string& bytes)
{
    auto conn = find(connection);
    return conn && conn->write(bytes);
}

bool FakeServer::pauseReading(int connection, bool pause)
{
    auto conn = find(connection);
    if (!conn)
        return false;
    // The reader looks at this only before its next read; if it already waits in recv, it still
    // handles what that read brings.
    conn->paused = pause;
    return true;
}

void FakeServer::closeConnection(int connection)
{
    if (auto conn = find(connection))
        conn->shutdownBoth();
    m_changed.notify_all();
}

void FakeServer::closeAll()
{
    for (auto& conn : liveConnections())
        conn->shutdownBoth();
    m_changed.notify_all();
}

std::vector<int> FakeServer::connections() const
{
    std::vector<int> ids;
    for (auto& conn : liveConnections())
        ids.push_back(conn->id);
    return ids;
}

std::vector<int> FakeServer::subscribers() const
{
    std::vector<int> ids;
    for (auto& conn : liveConnections())
        if (conn->notify)
            ids.push_back(conn->id);
    return ids;
}

size_t FakeServer::acceptedCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Ids are handed out in sequence from 1, so the next id less one is the number accepted,
    // closed connections included.
    return static_cast<size_t>(m_nextId - 1);
}

uint32_t FakeServer::senderOf(int connection) const
{
    auto conn = find(connection);
    return conn ? conn->sender.load() : 0;
}

std::vector<ReceivedLine> FakeServer::received() const
{
    std::lock_guard<std::mutex> lock(m_receivedLock);
    return m_received;
}

std::vector<std::string> FakeServer::receivedLines(int connection) const
{
    std::lock_guard<std::mutex> lock(m_receivedLock);
    std::vector<std::string> lines;
    // Connection 0 stands for all of them.
    for (auto& r : m_received)
        if (connection == 0 || r.connection == connection)
            lines.push_back(r.line);
    return lines;
}

void FakeServer::clearReceived()
{
    std::lock_guard<std::mutex> lock(m_receivedLock);
    m_received.clear();
}

// Looks at the lines already recorded before it waits, so an earlier match returns at once; call
// clearReceived first to wait for a new one. The predicate runs with m_receivedLock held and must
// not call back into methods that take it, such as received(). With recording off, nothing new can
// match.
bool FakeServer::waitForLine(const std::function<bool(const ReceivedLine&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_receivedLock);
    return m_receivedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::any_of(m_received.begin(), m_received.end(), pred);
    });
}

bool FakeServer::waitForLine(const std::string& text, int timeoutMs) const
{
    return waitForLine([&](const ReceivedLine& r) { return r.line == text; }, timeoutMs);
}

// True as soon as at least `count` connections are open; false when the time runs out first.
bool FakeServer::waitForConnections(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                 [](auto& c) { return c->open.load(); })) >= count;
    });
}

bool FakeServer::waitForSubscribers(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(), [](auto& c) {
                   return c->open.load() && c->notify.load();
               })) >= count;
    });
}

// Hands out the state without locking it. While the server runs, hold stateLock() around its use,
// as the readers and the clock thread do.
FakeState& FakeServer::state()
{
    return m_state;
}

std::mutex& FakeServer::stateLock()
{
    return m_stateLock;
}

void FakeServer::setRecording(bool on)
{
    m_recording = on;
}

void FakeServer::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard<std::mutex> lock(m_logLock);
    m_log = std::move(log);
}

void FakeServer::log(const std::string& text)
{
    // Held while m_log runs, so that callback must not log or change the log itself. It also keeps
    // lines from different threads apart in the file.
    std::lock_guard<std::mutex> lock(m_logLock);
    if (m_log)
        m_log(text);
    if (!m_logFile.empty()) {
        // Opened and closed for each line, so the line is in the file at once for anyone who
        // follows it.
        if (FILE* f = std::fopen(m_logFile.c_str(), "a")) {
            std::fprintf(f, "qxfakeserver: %s\n", text.c_str());
            std::fclose(f);
        }
    }
}

void FakeServer::setLogFile(std::string path)
{
    std::lock_guard<std::mutex> lock(m_logLock);
    m_logFile = std::move(path);
}

// Sends the last lines of the log and marks the connection as following it. No prompt is sent on
// success; it comes when the client shuts its side.
void FakeServer::attach(const std::shared_ptr<Connection>& conn, const std::string& line)
{
    // Only "attach tail -f -n N <file_log>": the server's own log, nothing else and no other command.
    static const std::string kTail = "attach tail -f -n ";
    std::string logPath;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        auto it = m_state.settings().find("file_log");
        if (it != m_state.settings().end())
            logPath = it->second;
    }
    size_t count = 0;
    std::string path;
    bool ok = line.rfind(kTail, 0) == 0;
    if (ok) {
        size_t at = kTail.size();
        size_t digits = 0;
        // At most seven digits are read; an eighth stands where the space must be, and the command
        // is refused.
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 7) {
            count = count * 10 + size_t(line[at++] - '0');
            ++digits;
        }
        ok = digits > 0 && at < line.size() && line[at] == ' ';
        if (ok)
            path = line.substr(at + 1);
    }
    if (!ok || path.empty() || path != logPath) {
        sendReply(conn, {"attach: can only follow the server log\n" + std::string(kPrompt)}, 0);
        return;
    }
    std::string content;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            content.append(buf, n);
        std::fclose(f);
    }
    // The last `count` lines.
    size_t from = content.size();
    size_t lines = 0;
    // The line end that closes the file does not count as a line of its own.
    if (!content.empty() && content.back() == '\n')
        --from;
    while (from > 0 && lines < count) {
        // Walks back to the line end before the wanted lines. With "a\nb\nc\n" and a count of 2 it
        // stops behind the first line end and sends "b\nc\n"; a shorter file is sent whole.
        if (content[from - 1] == '\n' && ++lines == count)
            break;
        --from;
    }
    conn->attached = path;
    // The size that was read, not the size now, so lines added in between are picked up by
    // followAttached.
    conn->attachOffset = static_cast<long long>(content.size());
    conn->write(content.substr(from));
}

// Sends what the file holds beyond attachOffset and moves the offset on by as much. A file that
// cannot be opened is tried again on the next call.
void FakeServer::followAttached(const std::shared_ptr<Connection>& conn)
{
    FILE* f = std::fopen(conn->attached.c_str(), "rb");
    if (!f)
        return;
    std::string more;
    if (std::fseek(f, long(conn->attachOffset), SEEK_SET) == 0) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            more.append(buf, n);
    }
    std::fclose(f);
    if (more.empty())
        return;
    conn->attachOffset += static_cast<long long>(more.size());
    conn->write(more);
}

std::shared_ptr<FakeServer::Connection> FakeServer::find(int connection) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& conn : m_connections)
        if (conn->id == connection && conn->open)
            return conn;
    return nullptr;
}

std::vector<std::shared_ptr<FakeServer::Connection>> FakeServer::liveConnections() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& conn : m_connections)
        if (conn->open)
            live.push_back(conn);
    return live;
}

// Joins the reader threads that have ended; called by the accept thread, with m_lock held.
void FakeServer::reapFinished()
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->finished) {
            // Joining with m_lock held cannot block on it: a reader sets `finished` under m_lock
            // as its last use of that lock.
            if ((*it)->reader.joinable())
                (*it)->reader.join();
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void FakeServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // A connection accepted while stop() begins is closed here and never gets a reader.
            if (m_stopping) {
                ::close(fd);
                return;
            }
            reapFinished();
            conn->id = m_nextId++;
            m_connections.push_back(conn);
            // Started with m_lock held; the reader takes that lock for the greeting first, so it
            // runs on only after `reader` is assigned.
            conn->reader = std::thread([this, conn] { readLoop(conn); });
        }
        m_changed.notify_all();
        log("connection " + std::to_string(conn->id) + " opened");
    }
}

// Owns the connection from the greeting to the close. Input is gathered in `buffer`, since one
// read may bring several lines or part of one; whole lines are handled in order and the rest waits
// for the next read.
void FakeServer::readLoop(std::shared_ptr<Connection> conn)
{
    std::string greeting;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        greeting = m_greeting;
    }
    conn->write(greeting + kPrompt);

    std::string buffer;
    char chunk[4096];
    bool tunnel = false;
    for (;;) {
        while (conn->paused && conn->open)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int fd;
        {
            std::lock_guard<std::mutex> lock(conn->writeLock);
            fd = conn->fd;
        }
        if (fd >= 0 && !conn->attached.empty()) {
            // Following a file: what it gains goes out while the client says nothing.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                followAttached(conn);
                continue;
            }
        }
        // A descriptor of -1 is treated like the end of the stream.
        ssize_t n = fd < 0 ? 0 : ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 && !conn->attached.empty()) {
            // The client shut its side: the attached command ends and the prompt comes again.
            followAttached(conn);
            conn->write(kPrompt);
        }
        if (n <= 0 || !conn->open)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = buffer.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (handleLine(conn, std::move(line))) {
                // "iaxstream": from here on the connection is an IAX tunnel.
                int tunnelFd;
                {
                    std::lock_guard<std::mutex> lock(conn->writeLock);
                    tunnelFd = conn->fd;
                }
                // Bytes that came in the same read after the command line are already tunnel data,
                // so they are handed over. The call returns when the tunnel ends, and the
                // connection closes after it.
                if (tunnelFd >= 0)
                    runIaxStreamBridge(tunnelFd, buffer.substr(nl + 1), m_iaxStreamPort.load(), conn->open);
                buffer.clear();
                start = 0;
                tunnel = true;
                break;
            }
        }
        if (tunnel)
            break;
        buffer.erase(0, start);
        // Checked after the whole lines are gone, so only an unfinished line counts towards the
        // limit.
        if (buffer.size() > kMaxLine) {
            log("connection " + std::to_string(conn->id) + ": line too long, closing");
            break;
        }
    }
    conn->closeFd();
    {
        std::lock_guard<std::mutex> lock(conn->replyLock);
        // Replies still held can no longer be written, and must not show in heldReplies.
        conn->held.clear();
    }
    log("connection " + std::to_string(conn->id) + " closed");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        conn->finished = true;
    }
    m_changed.notify_all();
}

// Returns true only when the connection must become a tunnel. Flags such as `notify` are set
// before the scripts are looked up, so a scripted reply to "notify" still subscribes the client.
// Own commands are matched without trailing blanks, while recording, scripts and the state get the
// line as it came.
bool FakeServer::handleLine(const std::shared_ptr<Connection>& conn, std::string line)
{
    const std::string word = trimRight(line);
    bool connectionCommand = true;
    if (word.rfind("sender ", 0) == 0 || word == "sender") {
        auto uid = word.size() > 7 ? parseUID(word.substr(7)) : std::nullopt;
        // "sender" alone or with an unreadable id sets the sender back to 0.
        conn->sender = uid.value_or(0);
    } else if (word == "notify") {
        {
            // Set under the lock that waiters check it under, so that no wake-up is lost.
            std::lock_guard<std::mutex> lock(m_lock);
            conn->notify = true;
        }
        m_changed.notify_all();
    } else if (word == "vuon") {
        conn->vu = true;
    } else if (word == "vuoff") {
        conn->vu = false;
    } else {
        connectionCommand = false;
    }
    // Read after a "sender" line has taken effect, so that line is recorded with its new id.
    const uint32_t sender = conn->sender;
    if (m_recording) {
        {
            std::lock_guard<std::mutex> lock(m_receivedLock);
            m_received.push_back(ReceivedLine{conn->id, line, sender});
        }
        m_receivedChanged.notify_all();
    }
    log("[" + std::to_string(conn->id) + "] " + line);

    if (!conn->attached.empty())
        return false; // while a command is attached, nothing the client sends is run
    Script script;
    if (takeScript(line, script)) {
        sendReply(conn, std::move(script.chunks), script.gapMs);
        return false;
    }
    if (word.rfind("attach ", 0) == 0) {
        attach(conn, word);
        return false;
    }
    if (connectionCommand) {
        sendReply(conn, {kPrompt}, 0);
        return false;
    }
    if (word == "iaxstream") {
        sendReply(conn, {"[session begin]"}, 0);
        return true;
    }
    CommandResult result;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        result = m_state.perform(line, sender);
    }
    // Sent before the reply and after the state lock is released: a subscribed client sees the
    // notices of its own command ahead of the reply, and a slow client does not keep the state
    // locked.
    broadcast(result.notices);
    sendReply(conn, {result.body + kPrompt}, 0);
    return false;
}

void FakeServer::setIaxStreamPort(uint16_t port)
{
    m_iaxStreamPort = port;
}

void FakeServer::sendReply(const std::shared_ptr<Connection>& conn, std::vector<std::string> chunks,
                           int gapMs)
{
    std::lock_guard<std::mutex> lock(conn->replyLock);
    // Numbered under the reply lock, so the numbers on one connection rise in the order of its
    // replies.
    const uint64_t seq = g_replySeq++;
    if (m_hold) {
        conn->held.push_back(Connection::Held{seq, std::move(chunks), gapMs});
        return;
    }
    // Replies kept before a release that has not reached this connection yet go first.
    for (auto& h : conn->held)
        writeChunks(conn, h.chunks, h.gapMs);
    conn->held.clear();
    writeChunks(conn, chunks, gapMs);
}

// Waits before each chunk but the first: three chunks with a gap of 10 ms take about 20 ms. An
// empty chunk sends nothing but keeps its gap, and a failed write drops the rest.
void FakeServer::writeChunks(const std::shared_ptr<Connection>& conn, const std::vector<std::string>& chunks,
                             int gapMs)
{
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0 && gapMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        if (!chunks[i].empty() && !conn->write(chunks[i]))
            return;
    }
}

void FakeServer::broadcast(const std::vector<Notice>& notices)
{
    if (notices.empty())
        return;
    // Joined into one write per connection, so that no other bytes fall between the notices of one
    // command.
    std::string bytes;
    for (auto& n : notices)
        bytes += noticePacket(n.type, n.payload);
    for (auto& conn : liveConnections())
        if (conn->notify)
            conn->write(bytes);
}

// Replaces a running clock; 0 or less only stops it. The lock is released for the join, because
// clockLoop needs it to see the interval of 0 that ends it.
void FakeServer::startClock(int intervalMs)
{
    std::unique_lock<std::mutex> lock(m_clockLock);
    if (m_clockThread.joinable()) {
        m_clockInterval = 0;
        m_clockWake.notify_all();
        lock.unlock();
        m_clockThread.join();
        lock.lock();
    }
    if (intervalMs > 0) {
        m_clockInterval = intervalMs;
        m_clockThread = std::thread([this, intervalMs] { clockLoop(intervalMs); });
    }
}

void FakeServer::clockLoop(int intervalMs)
{
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    unsigned tick = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_clockLock);
            // True means a stop was asked for; running out of time is the normal case and leads to
            // a tick.
            if (m_clockWake.wait_for(lock, std::chrono::milliseconds(intervalMs),
                                     [&] { return m_clockInterval == 0; }))
                return;
        }
        auto now = Clock::now();
        // The time that really passed is used rather than the interval, so late ticks do not slow
        // the state down.
        float dt = std::chrono::duration<float>(now - last).count();
        last = now;
        ++tick;
        std::vector<Notice> notices;
        std::string vu;
        int vuCount = 0;
        {
            // One lock spans all three calls, so no command can change the state between the
            // notices and the levels of a tick.
            std::lock_guard<std::mutex> lock(m_stateLock);
            notices = m_state.advance(dt, tick);
            vu = m_state.vuPayload(tick, vuCount);
            std::vector<Notice> fx = m_state.effectsTick(tick);
            notices.insert(notices.end(), fx.begin(), fx.end());
        }
        broadcast(notices);
        // Levels go only to connections that sent both "notify" and "vuon", and not at all when
        // the count is 0.
        if (vuCount > 0) {
            const std::string packet = noticePacket(8, vu);
            for (auto& conn : liveConnections())
                if (conn->notify && conn->vu)
                    conn->write(packet);
        }
    }
}

} // namespace qxfake
