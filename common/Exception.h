#pragma once
// The system's own exception: the message with the throw site appended,
// "message(file::Line N)". Copyable, thrown by value.

#include <exception>
#include <string>

namespace Velmora {

class CException : public std::exception {
public:
    CException(const std::string& message, const char* file, int line);
    ~CException() override = default;
    const char* what() const noexcept override;

private:
    std::string m_text;
};

}  // namespace Velmora
