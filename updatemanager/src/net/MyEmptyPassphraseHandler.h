#pragma once
// Answers every private-key passphrase request with an empty passphrase (the client context
// uses no private key, so it is not expected to be asked).

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Poco::Velmora {

class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    virtual ~MyEmptyPassphraseHandler();

    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

}  // namespace Poco::Velmora
