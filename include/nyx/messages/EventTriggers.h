// The kit's event triggers, one per kind of event source, each with its fixed event count.
#pragma once

#include "nyx/Export.h"
#include "nyx/messages/IEventTrigger.h"

namespace Nyx {

/// Each trigger below: an `IEventTrigger` with events 0 to `EventCount` - 1.
#define NYX_EVENT_TRIGGER(Name, Count)           \
    class NYX_API Name : public IEventTrigger {  \
      public:                                    \
        static constexpr int EventCount = Count; \
        Name() { InitialiseEvents(EventCount); } \
    };

NYX_EVENT_TRIGGER(MessageEventTrigger, 15)
NYX_EVENT_TRIGGER(AuxiliaryEventTrigger, 2)
NYX_EVENT_TRIGGER(BulkVerifierEventTrigger, 2)
NYX_EVENT_TRIGGER(CompensationEventTrigger, 5)
NYX_EVENT_TRIGGER(DiagnosticsEventTrigger, 8)
NYX_EVENT_TRIGGER(EEPROMEventTrigger, 3)
NYX_EVENT_TRIGGER(FirmwareUpgradeEventTrigger, 10)
NYX_EVENT_TRIGGER(ImageDownloadEventTrigger, 7)
NYX_EVENT_TRIGGER(ImagePlayerEventTrigger, 3)
NYX_EVENT_TRIGGER(SequenceDownloadEventTrigger, 7)
NYX_EVENT_TRIGGER(SequenceEventTrigger, 5)
NYX_EVENT_TRIGGER(SignalPathEventTrigger, 3)
NYX_EVENT_TRIGGER(SystemFuncEventTrigger, 6)
NYX_EVENT_TRIGGER(ToneBufferEventTrigger, 2)

#undef NYX_EVENT_TRIGGER

}  // namespace Nyx
