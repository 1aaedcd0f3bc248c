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

// The message of any exception for a log line: Poco's display text (its what() is only the class
// name), else what().
std::string ErrorText(const std::exception& error);

}  // namespace Velmora
