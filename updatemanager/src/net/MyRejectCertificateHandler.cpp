// Logs and rejects a server certificate that failed verification.

#include "net/MyRejectCertificateHandler.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Timestamp.h>

#include "common/Log.h"

namespace Poco::Velmora {

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide) {}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void* /*pSender*/,
                                                      Poco::Net::VerificationErrorArgs& errorCert) {
    const Poco::Net::X509Certificate& cert = errorCert.certificate();
    const std::string& rfc1123 = Poco::DateTimeFormat::RFC1123_FORMAT;
    // The depth tells which certificate of the chain failed: 0 is the server's own, higher numbers
    // are its issuers, so the names logged here may be those of an issuer. The current time stands
    // beside the validity dates so that a wrong local clock can be told from an expired
    // certificate.
    VELMORA_LOG("init", ::Velmora::LogError,
                "Rejected server certificate \"" << cert.commonName() << "\" (subject " << cert.subjectName()
                    << ", valid from " << Poco::DateTimeFormatter::format(cert.validFrom(), rfc1123) << " to "
                    << Poco::DateTimeFormatter::format(cert.expiresOn(), rfc1123) << ", now "
                    << Poco::DateTimeFormatter::format(Poco::Timestamp(), rfc1123) << "): error "
                    << errorCert.errorNumber() << " at depth " << errorCert.errorDepth() << ": "
                    << errorCert.errorMessage());
    // Poco reads this flag after the handler returns; false makes the verification fail, and with
    // it the handshake.
    errorCert.setIgnoreError(false);
}

}  // namespace Poco::Velmora
