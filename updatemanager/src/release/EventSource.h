#pragma once
// Sender of one type of event to a set of listeners (ordered by address, each at most once).
// Not thread-safe: add, remove and notify on one thread. Listeners are not owned and must be
// removed before they are destroyed. Exceptions from a listener end the walk and propagate.

#include <set>

#include "release/IEventListener.h"

namespace Velmora {

template <typename T>
class EventSource {
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<T>* listener) { m_listeners.insert(listener); }
    void RemoveListener(IEventListener<T>* listener) { m_listeners.erase(listener); }

    void Notify(const T& event) {
        for (IEventListener<T>* listener : m_listeners) {
            if (listener != nullptr) listener->OnEvent(event);
        }
    }

private:
    std::set<IEventListener<T>*> m_listeners;
};

}  // namespace Velmora
