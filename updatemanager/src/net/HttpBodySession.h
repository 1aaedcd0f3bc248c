#pragma once
// A client session (plain or TLS) that lets the connection read a response body straight from
// it: first what the session buffered with the headers, then large reads from the socket, instead
// of going through the library's small-buffered body stream. Same thread and ownership rules as
// the session it extends.

#include <ios>

namespace Velmora::UpdateManager {

// Where an HttpBodyReader takes its bytes from. ReadBody blocks until at least one byte has
// arrived (the socket's receive timeout applies); 0 means the peer closed; network errors throw.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual int ReadBody(char* buffer, std::streamsize size) = 0;
};

template <class Session>
class HttpBodySession final : public Session, public BodySource {
public:
    using Session::Session;
    int ReadBody(char* buffer, std::streamsize size) override { return this->read(buffer, size); }
};

}  // namespace Velmora::UpdateManager
