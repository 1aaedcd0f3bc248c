/*
 * Builds the exception's whole text once, in the constructor, so that what() only hands out a
 * pointer.
 */
#include "common/Exception.h"

#include <Poco/Exception.h>

namespace Velmora {

CException::CException(const std::string& message, const char* file, int line)
    : m_text(message + "(" + (file != nullptr ? file : "") + "::Line " + std::to_string(line) + ")") {}

const char* CException::what() const noexcept {
    return m_text.c_str();
}

std::string ErrorText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

}  // namespace Velmora
