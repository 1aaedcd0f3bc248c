#pragma once
// Receiver of one type of event from an EventSource.

namespace Velmora {

template <typename T>
class IEventListener {
public:
    virtual ~IEventListener() = default;
    // Called synchronously on the thread that sends the event.
    virtual void OnEvent(const T& event) = 0;
};

}  // namespace Velmora
