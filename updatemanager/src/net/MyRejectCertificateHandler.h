#pragma once
// Rejects every server certificate that fails verification, after logging what it was (dates,
// names, the verification error) on channel "init". Called by Poco's SSLManager on whichever
// thread performs the handshake; reads only its arguments.

#include <Poco/Net/InvalidCertificateHandler.h>

namespace Poco::Velmora {

class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide);
    virtual ~MyRejectCertificateHandler();

    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

}  // namespace Poco::Velmora
