// Empty private-key passphrase.

#include "net/MyEmptyPassphraseHandler.h"

namespace Poco::Velmora {

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide) {}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void* /*pSender*/, std::string& privateKey) {
    // The answer goes back through the reference, so the assignment replaces whatever text the
    // caller left there; the sender plays no part.
    privateKey = "";
}

}  // namespace Poco::Velmora
