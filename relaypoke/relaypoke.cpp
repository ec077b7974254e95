// relaypoke: relays commands typed on standard input to an agent's line-based
// TCP command port and prints the agent's one-line reply to each.
//
//   relaypoke Host Port
//
// Every line read from standard input loses all its whitespace (tab, line feed,
// form feed, carriage return and space; a vertical tab stays) and is sent as one
// command line; the reply, read up to and including its "\n", is printed after
// "Message from server: ". At end of input a partial last line is still sent and
// answered, then the program ends with status 0.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes bytes to standard output exactly as given and flushes them at once, so
// a reader at the other end of a pipe sees each line when it is printed.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The system's message for a Windows or Winsock error code, on one line.
std::string systemText(DWORD code) {
    char* buffer = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
    // Texts for the connection and name-resolution errors that some systems
    // (wine among them) have no message for.
    switch (code) {
        case WSAETIMEDOUT: return "Connection timed out.";
        case WSAEHOSTUNREACH: return "No route to host.";
        case WSAENETUNREACH: return "Network is unreachable.";
        case WSAEAFNOSUPPORT: return "Address family not supported.";
        case WSATYPE_NOT_FOUND: return "Unknown port or service name.";
        default: return "error " + std::to_string(code);
    }
}

bool isRemovedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The command for one input line: the line with every run of whitespace removed.
std::string removeWhitespace(const std::string& line) {
    std::string command;
    command.reserve(line.size());
    for (char c : line) {
        if (!isRemovedSpace(c)) command.push_back(c);
    }
    return command;
}

// Where one buffered reader gets its bytes from: returns the count read, 0 at
// the end of the stream, or -1 with `error` set to the failure's text.
using ReadFunction = long (*)(void* source, char* into, int size, std::string& error);

// One buffered reader over a stream for the whole run, so that bytes that
// arrive beyond the current line (piped input, a second reply line) wait for
// the next read instead of being lost.
class LineReader {
public:
    enum Result { line_read, stream_ended, read_failed };

    LineReader(ReadFunction read, void* source) : read_(read), source_(source) {}

    // Reads up to and including the next "\n" into `line` (emptied first). At the
    // end of the stream or on an error, `line` holds what came before it and
    // every later call returns the same result at once.
    Result readLine(std::string& line, std::string& error) {
        line.clear();
        for (;;) {
            if (next_ < filled_) {
                const char* start = buffer_ + next_;
                const void* newline = std::memchr(start, '\n', filled_ - next_);
                std::size_t take =
                    newline == nullptr
                        ? filled_ - next_
                        : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
                line.append(start, take);
                next_ += take;
                if (newline != nullptr) return line_read;
            }
            if (state_ != line_read) {
                error = error_;
                return state_;
            }
            long n = read_(source_, buffer_, static_cast<int>(sizeof buffer_), error_);
            next_ = 0;
            filled_ = 0;
            if (n > 0) {
                filled_ = static_cast<std::size_t>(n);
            } else {
                state_ = n == 0 ? stream_ended : read_failed;
                if (state_ == stream_ended) error_ = "EOF";
            }
        }
    }

private:
    ReadFunction read_;
    void* source_;
    char buffer_[4096];
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    Result state_ = line_read;  // line_read while the stream is open
    std::string error_;         // the text of stream_ended or read_failed
};

long readStandardInput(void*, char* into, int size, std::string& error) {
    int n = _read(0, into, static_cast<unsigned>(size));
    if (n < 0) error = std::strerror(errno);
    return n;
}

long readConnection(void* source, char* into, int size, std::string& error) {
    SOCKET connection = *static_cast<SOCKET*>(source);
    int n = recv(connection, into, size, 0);
    if (n == SOCKET_ERROR) {
        error = systemText(static_cast<DWORD>(WSAGetLastError()));
        return -1;
    }
    return n;
}

// Sends all bytes; a failed send is left to show as an empty reply.
void sendAll(SOCKET connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int chunk = bytes.size() - sent > 65536 ? 65536 : static_cast<int>(bytes.size() - sent);
        int n = send(connection, bytes.data() + sent, chunk, 0);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Splits "host:port" text into its host and port. An IPv6 literal must stand in
// brackets ("[::1]:7000"): in "::1:7000" the host cannot be told from the port.
bool splitHostPort(const std::string& address, std::string& host, std::string& port,
                   std::string& error) {
    std::size_t colon;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos) {
            error = "missing ']' in address";
            return false;
        }
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            error = "unexpected text after ']' in address";
            return false;
        }
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = address.rfind(':');
        if (colon == std::string::npos) {
            error = "missing port in address";
            return false;
        }
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            error = "too many colons in address (an IPv6 address goes in brackets, as in [::1])";
            return false;
        }
    }
    port = address.substr(colon + 1);
    if (host.find_first_of("[]") != std::string::npos ||
        port.find_first_of("[]") != std::string::npos) {
        error = "unexpected '[' or ']' in address";
        return false;
    }
    if (port.empty()) {
        error = "missing port in address";
        return false;
    }
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        // A number with leading zeros names the same port ("0080" is 80); only
        // the significant digits decide whether it fits, and they are never too
        // many for stoul.
        std::size_t first = port.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : port.substr(first);
        if (digits.size() > 5 || std::stoul(digits) > 65535) {
            error = "invalid port " + port;
            return false;
        }
    }
    return true;
}

// Opens a TCP connection to "host:port" (a host name or address, a port number
// or service name), trying each address the name resolves to in turn.
SOCKET connectTo(const std::string& address, std::string& error) {
    std::string host;
    std::string port;
    if (!splitHostPort(address, host, port, error)) return INVALID_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = systemText(static_cast<DWORD>(rc));
        return INVALID_SOCKET;
    }
    SOCKET connection = INVALID_SOCKET;
    DWORD last = WSAHOST_NOT_FOUND;
    for (addrinfo* a = found; a != nullptr && connection == INVALID_SOCKET; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            last = static_cast<DWORD>(WSAGetLastError());
            continue;
        }
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            connection = s;
        } else {
            last = static_cast<DWORD>(WSAGetLastError());
            closesocket(s);
        }
    }
    freeaddrinfo(found);
    if (connection == INVALID_SOCKET) error = systemText(last);
    return connection;
}

}  // namespace

int main(int argc, char** argv) {
    // Replies are printed byte for byte ("\n" stays "\n"). Piped input is read as
    // bytes too (a Ctrl-Z byte is data); a console keeps its text mode, where
    // Ctrl-Z ends the input.
    _setmode(_fileno(stdout), _O_BINARY);
    if (!_isatty(0)) _setmode(0, _O_BINARY);

    if (argc != 3) {
        print(std::string("Usage: ") + (argc > 0 && argv[0] != nullptr ? argv[0] : "relaypoke") +
              " Host Port\n");
        return 0;
    }
    const std::string address = std::string(argv[1]) + ":" + argv[2];
    print("host and port " + address + "\n");

    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) {
        print("connect " + address + ": " + systemText(static_cast<DWORD>(started)) + "\n");
        return 0;
    }
    std::string error;
    SOCKET connection = connectTo(address, error);
    if (connection == INVALID_SOCKET) {
        print("connect " + address + ": " + error + "\n");
        WSACleanup();
        return 0;
    }

    LineReader input(readStandardInput, nullptr);
    LineReader replies(readConnection, &connection);
    std::string line;
    std::string reply;
    std::string replyError;
    for (;;) {
        LineReader::Result got = input.readLine(line, error);
        if (got != LineReader::line_read) {
            print(error + "\n");
            if (line.empty()) break;
        }
        sendAll(connection, removeWhitespace(line) + "\n");
        replies.readLine(reply, replyError);
        print("Message from server: " + reply);
        if (got != LineReader::line_read) break;
    }
    closesocket(connection);
    WSACleanup();
    return 0;
}
