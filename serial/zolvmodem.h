// The serial-port library that the modem driver and the two diagnostic drivers share: the port's
// state record, the personality record through which protocol work is reached, and the routines
// of the port (hooks, queues, read, write, purge and wait mask, open and close, the receive
// engine, the default control handlers, modem status). Kernel code: C-style, pool memory only.
// serial/README.md tells which lock guards which field and which routine runs at which IRQL.
#pragma once

#include <ntddk.h>
#include <ntddser.h>
#include <ze88cm.h>

#include "usbframework/zolvusb.h"

// Declared ahead of its definition because the personality's function pointers take it as a
// parameter.
typedef struct _ZOLVMODEM_SERIAL_STATE ZOLVMODEM_SERIAL_STATE, *PZOLVMODEM_SERIAL_STATE;

// ---------------------------------------------------------------------------------------------
// Personality

#define ZOLVMODEM_IOCTL_SLOTS 36
// A null slot answers with the default table's row.
typedef NTSTATUS (*ZOLVMODEM_IOCTL_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
// One handler per slot. A personality can leave a slot null to keep the default behaviour and fill
// only those it changes.
typedef struct _ZOLVMODEM_IOCTL_TABLE {
  ZOLVMODEM_IOCTL_HANDLER Slot[ZOLVMODEM_IOCTL_SLOTS];
} ZOLVMODEM_IOCTL_TABLE, *PZOLVMODEM_IOCTL_TABLE;
typedef const ZOLVMODEM_IOCTL_TABLE *PCZOLVMODEM_IOCTL_TABLE;

typedef struct _ZOLVMODEM_PERSONALITY_EXTENSION {
  PVOID *HookTable;  // a cell in writable data that nothing fills
  ULONG Enable;
  PCWSTR DriverName;
} ZOLVMODEM_PERSONALITY_EXTENSION, *PZOLVMODEM_PERSONALITY_EXTENSION;

// The two magic words stand at the start and the end of the record, so a record built with another
// layout shows a wrong end word.
#define ZOLVMODEM_PERSONALITY_MAGIC 0x87EEB181u
#define ZOLVMODEM_PERSONALITY_END_MAGIC 0x818D77E1u

// The set of routines through which one kind of device changes the port's behaviour. State reaches
// it through a const pointer, so it can be shared between ports and nothing per port belongs in
// it. The write path tests the pointer and the two transmit members for null before use.
typedef struct _ZOLVMODEM_PERSONALITY {
  ULONG Magic;
  PCZOLVMODEM_IOCTL_TABLE IoctlTable;
  ULONG SlotCount;
  const ZOLVMODEM_PERSONALITY_EXTENSION *Extension;
  NTSTATUS (*Connect)(PDEVICE_OBJECT DeviceObject);
  VOID (*Disconnect)(PDEVICE_OBJECT DeviceObject);
  NTSTATUS (*Open)(PDEVICE_OBJECT DeviceObject, ULONG Zero);
  VOID (*Close)(PDEVICE_OBJECT DeviceObject, ULONG Zero);
  BOOLEAN (*PrepareReceiveUrb)(PZOLVMODEM_SERIAL_STATE State, PURB Urb);
  // The parser can hand back another range than it was given, through NewData and NewLength.
  // ZOLVACM_StripPaddingTrailer has this shape.
  NTSTATUS (*ReceiveParser)(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PUCHAR *NewData,
                            PULONG NewLength, ULONG Zero);
  NTSTATUS (*Reserved)(PDEVICE_OBJECT DeviceObject);
  // Gets a zeroed URB whose bulk header is filled if an OUT pipe is bound. It is also called with
  // null data and length 0 for an empty packet. Success makes the caller set the completion
  // routine; a failure status ends the write. It takes precedence over the port's own padding.
  NTSTATUS (*TransmitBuilder)(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length);
  // Called after each transfer and must leave the number of data bytes sent, without any framing,
  // in Irp->IoStatus.Information. ContinueWrite advances the write by that number, limited to what
  // remains.
  VOID (*TransmitCounter)(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb);
  NTSTATUS (*BindPipes)(PDEVICE_OBJECT DeviceObject);
  NTSTATUS (*PrepareDataPath)(PDEVICE_OBJECT DeviceObject);
  NTSTATUS (*StartReceive)(PDEVICE_OBJECT DeviceObject);
  NTSTATUS (*RoomCheck)(PDEVICE_OBJECT DeviceObject, ULONG BytesInUse);
  NTSTATUS (*RestartReceive)(PDEVICE_OBJECT DeviceObject);
  NTSTATUS (*StopReceive)(PDEVICE_OBJECT DeviceObject);
  // Same shape as ZOLVMODEM_SendAtCmd, which can therefore stand here directly.
  NTSTATUS (*SendAtCommand)(PDEVICE_OBJECT DeviceObject, ULONG Length, PUCHAR Command, ULONG TimeoutMs);
  ULONG EndMagic;
} ZOLVMODEM_PERSONALITY, *PZOLVMODEM_PERSONALITY;
// Users hold the record through this const type, so no routine changes it by way of the port's
// state.
typedef const ZOLVMODEM_PERSONALITY *PCZOLVMODEM_PERSONALITY;

// ---------------------------------------------------------------------------------------------
// Registry parameters (rows of ZOLVMODEM_SerialParameterTable)

enum {
  // These values index both the definition table and the port's Parameters rows, so their order is
  // the order of the table. A new one needs a row at the same position.
  ZOLVMODEM_P_ENABLE_CR1146 = 0,
  ZOLVMODEM_P_DISABLE_CR1147,
  ZOLVMODEM_P_ENABLE_CR1147,
  ZOLVMODEM_P_DISABLE_CR1010,
  ZOLVMODEM_P_ENABLE_SET_CLEAR_FEATURE_IDLE,
  ZOLVMODEM_P_ENABLE_AT_CMD_FILTER,
  ZOLVMODEM_P_AT_CMD_TIMEOUT_MS,
  ZOLVMODEM_P_RING_BUFFER_HIGH,
  ZOLVMODEM_P_ISOCH_METHOD,
  ZOLVMODEM_P_KLSI_PROTOCOL,
  ZOLVMODEM_P_STRICT_SET_HANDFLOW,
  ZOLVMODEM_P_SUPPRESS_SET_FLOW_CONTROL,
  ZOLVMODEM_P_SUPPRESS_DEVICE_PURGE,
  ZOLVMODEM_P_RATE_LIMIT_PURGE_MS,
  ZOLVMODEM_P_SEND_REQUEST_FOR_COMM_STATUS,
  ZOLVMODEM_P_RECEIVE_QUEUE_SIZE,
  ZOLVMODEM_P_INITIAL_BAUD_RATE,
  ZOLVMODEM_P_ALLOW_SUSPEND_WHILE_OPEN,
  ZOLVMODEM_P_DISABLE_COMM_PORT_REGISTRATION,
  ZOLVMODEM_P_SUPPRESS_DATA_MASKING,
  ZOLVMODEM_P_MIN_GET_ENCAPSULATED_SIZE,
  ZOLVMODEM_P_WANT_CLEAR_FEATURE_PRIOR_TO_CLASS_OPEN,
  ZOLVMODEM_P_NEED_INITIAL_TX_PIPE_RESET,
  ZOLVMODEM_P_ENABLE_PURGE_HEURISTICS,
  ZOLVMODEM_P_ENABLE_MDM_STATUS_HEURISTICS,
  ZOLVMODEM_P_ENABLE_SURPRISE_REMOVAL_HEURISTICS,
  ZOLVMODEM_P_ENABLE_SUSPEND_HIBERNATE_HEURISTICS,
  ZOLVMODEM_P_OVERRIDE_TIMEOUT_DELAY_MS,
  ZOLVMODEM_P_ENABLE_CLOSE_PROCESSING_HEURISTICS,
  ZOLVMODEM_P_ENABLE_XON_XOFF_PROCESSING_HEURISTICS,
  ZOLVMODEM_P_DELAY_SET_LINK_UNTIL_OPEN,
  ZOLVMODEM_P_ENABLE_WRITE_HEURISTICS,
  ZOLVMODEM_P_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL,
  ZOLVMODEM_P_ENABLE_SELECTIVE_SUSPEND_HEURISTICS,
  ZOLVMODEM_P_ENABLE_CR3027,
  ZOLVMODEM_P_ENABLE_RX_BULK_STREAM,
  ZOLVMODEM_P_N_RX_BULK_STREAM_OBJECTS,
  ZOLVMODEM_P_ALT_MODEM_STATUS,
  ZOLVMODEM_P_OVERRIDE_DEFAULT_PORT_SETTINGS,
  // Must stay last: it gives the number of rows, now 39, and sizes ZOLVMODEM_SerialParameterTable.
  ZOLVMODEM_P_COUNT
};

// ---------------------------------------------------------------------------------------------
// Port records

#define ZOLVMODEM_RING_MAGIC 0x32FE86F5u
#define ZOLVMODEM_RING_END_MAGIC 0x5F68EF23u
// Read equal to Write means empty, as ZOLVMODEM_RingUsed shows. A completely full ring would look
// the same, so a writer has to leave at least one byte free.
typedef struct _ZOLVMODEM_RING_BUFFER {
  ULONG Magic;
  PUCHAR Base;
  PUCHAR End;
  PUCHAR Read;
  PUCHAR Write;
  ULONG EndMagic;
} ZOLVMODEM_RING_BUFFER, *PZOLVMODEM_RING_BUFFER;

// ZOLVMODEM_PreparePipeRequest clears this many bytes, so a URB passed to it must have been
// allocated at least this large.
#define ZOLVMODEM_URB_BLOCK_SIZE 152
// Caps a padded transfer: 8192 bytes hold 2048 groups of four, which carry 4096 data bytes.
#define ZOLVMODEM_PADDING_BUFFER_SIZE 8192

// Reference bits of a current request: who still holds it.
#define ZOLVMODEM_REF_FAR 0x01       // receive side (read), lower device (write), armed (wait)
// Each holder owns one bit and drops only its own. A write at the lower device with its total
// timer running has 0x01 and 0x04, together 0x05.
#define ZOLVMODEM_REF_CANCEL 0x02
// For a write, set by StartWrite just before the timer and dropped by WriteTimeoutDpc.
#define ZOLVMODEM_REF_TOTAL 0x04
#define ZOLVMODEM_REF_INTERVAL 0x08

// Read completion codes (read state while not with the receive side).
#define ZOLVMODEM_READ_CANCELLED (-1)
#define ZOLVMODEM_READ_TOTAL_TIMEOUT (-2)
#define ZOLVMODEM_READ_COMPLETED (-3)
#define ZOLVMODEM_READ_INTERVAL_ABANDONED (-4)

// Run-time bits of EnableSelectiveSuspendHeuristics.
#define ZOLVMODEM_SS_INSTALL_IDLE_TEST 0x1
// Separate bits of one word, so several can be set together and a change to one must keep the
// rest.
#define ZOLVMODEM_SS_POWERED_DOWN 0x2
#define ZOLVMODEM_SS_TSP_ALLOWED 0x4
#define ZOLVMODEM_SS_TSP_ACTIVE 0x8

// Line word bits.
#define ZOLVMODEM_LINE_DTR 0x1
// DTR and RTS have the same places as in the value of the CDC control line state request, so both
// lines on give 0x3.
#define ZOLVMODEM_LINE_RTS 0x2

// Transmit hold reasons.
#define ZOLVMODEM_TX_HOLD_CTS 0x01
// Reasons are bits because several can hold at once: CTS and XOFF give 0x09, and clearing one
// leaves the other in force.
#define ZOLVMODEM_TX_HOLD_DSR 0x02
#define ZOLVMODEM_TX_HOLD_DCD 0x04
#define ZOLVMODEM_TX_HOLD_XOFF 0x08
// The values are the port's own: break is 0x10 here but 0x20 among the hold reasons of ntddser.h,
// so the word cannot be copied into a status answer unchanged.
#define ZOLVMODEM_TX_HOLD_BREAK 0x10
// The receive reasons belong to a separate word. 0x02 and 0x08 mean DSR and XOFF on the transmit
// side but XOFF sent and DSR here, so the two sets must not be mixed.
#define ZOLVMODEM_RX_HOLD_XOFF_SENT 0x02
#define ZOLVMODEM_RX_HOLD_DSR 0x08

// State of the repeated modem-status request. Event, timer and DPC are embedded in it, and it is
// embedded in the port's state, so that memory must stay until the timer is stopped and the
// request is back.
typedef struct _ZOLVMODEM_STATUS_POLL {
  PIRP Irp;
  PIO_COMPLETION_ROUTINE PollRoutine;
  BOOLEAN InFlight;
  BOOLEAN StopAsked;
  BOOLEAN Active;
  KEVENT Done;
  PIO_COMPLETION_ROUTINE CompletionHook;
  KTIMER Timer;
  KDPC Dpc;
  ULONG StatusBuffer;
  BOOLEAN Started;
} ZOLVMODEM_STATUS_POLL, *PZOLVMODEM_STATUS_POLL;

// Private flag word of the poll IRP's own stack location.
#define ZOLVMODEM_POLL_IN_HANDLER 0x20
// Does not overlap the other flag; both set give 0x28.
#define ZOLVMODEM_POLL_TIMER_ARMED 0x08

// Sizes both the answer and the copy of the sent command, so neither can hold more than 1024
// bytes.
#define ZOLVMODEM_AT_BUFFER_SIZE 1024
// Everything one AT command needs while it is out. There is a single IRP, URB and pair of buffers,
// so the record serves one command at a time.
typedef struct _ZOLVMODEM_AT_COMMAND_STATE {
  volatile BOOLEAN InFlight;
  // Response and transmit have separate events, so the end of the OUT transfer and the arrival of
  // the answer can each be waited for.
  KEVENT ResponseEvent;
  KEVENT TransmitEvent;
  PIRP Irp;
  PURB Urb;
  volatile BOOLEAN EndedWithOk;
  // Set at DISPATCH_LEVEL when the final result has been collected: later transfers go to the
  // ring and cannot change the result.
  volatile BOOLEAN ResponseComplete;
  BOOLEAN EchoSeen;
  // Fill level of Accumulator; it must not pass ZOLVMODEM_AT_BUFFER_SIZE, where the array ends.
  ULONG AccumulatedLength;
  // Length of the valid part of Sent, under the same limit.
  ULONG SentLength;
  ULONG EnableFilter;
  ULONG TimeoutMs;
  UCHAR Accumulator[ZOLVMODEM_AT_BUFFER_SIZE];
  UCHAR Sent[ZOLVMODEM_AT_BUFFER_SIZE];
} ZOLVMODEM_AT_COMMAND_STATE, *PZOLVMODEM_AT_COMMAND_STATE;

// The CDC ACM personality's own fields.
typedef struct _ZOLVMODEM_ACM_STATE {
  BOOLEAN LineStateSent;
  ULONG TrailerFilterOn;
  PIRP ImmediateIrp;  // the immediate character in progress, or null
  PURB ImmediateUrb;
  ULONG EnableCR1147;
  ULONG IdleFeature;
} ZOLVMODEM_ACM_STATE, *PZOLVMODEM_ACM_STATE;

// Called with the request already in its current slot. StartWrite and StartFlush are two such
// routines; what they return is the status of the request they were started for.
typedef NTSTATUS (*ZOLVMODEM_START_ROUTINE)(PZOLVMODEM_SERIAL_STATE State);
// Makes the next queued request current and hands it back in Next, null when there is none. With
// CompleteCurrent TRUE the old one is completed, so its IoStatus must be set first. GetNextWrite
// wraps the general routine to keep the character count and finish flushes.
typedef VOID (*ZOLVMODEM_GET_NEXT_ROUTINE)(PZOLVMODEM_SERIAL_STATE State, PIRP *Current, PLIST_ENTRY Queue,
                                           PIRP *Next, BOOLEAN CompleteCurrent);
// Takes a PVOID so that it can be run by ZOLVUSB_CallUnderSpinLock with the sync lock held. Such a
// routine must not wait or take that lock again.
typedef BOOLEAN (*ZOLVMODEM_SYNC_ROUTINE)(PVOID State);

// The record of one port, found through ClientState of the device extension. The write path works
// with the URBs and IRPs kept here instead of allocating for each transfer, so each of them can
// serve one operation at a time.
struct _ZOLVMODEM_SERIAL_STATE {
  // 1. Identity.
  PDEVICE_OBJECT DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION Extension;
  PZOLVUSB_PARAMETER Parameters;  // ZOLVMODEM_P_COUNT rows

  // 2. Read timing.
  LONGLONG IntervalTime;
  LARGE_INTEGER ShortInterval;
  LARGE_INTEGER LongInterval;
  LONGLONG CutOverInterval;
  LARGE_INTEGER LastReadTime;
  PLARGE_INTEGER IntervalInUse;
  ULONG ReadRemaining;
  // Signed because the completion codes ZOLVMODEM_READ_CANCELLED and its neighbours are negative.
  LONG ReadState;
  volatile LONG IntervalCharCount;
  BOOLEAN ReadWaitingForData;
  BOOLEAN DataArrived;

  // 3. Queues. The reference word of each current request lives here, one per slot.
  LIST_ENTRY ReadQueue;
  // Holds writes and flushes in order of arrival. The current request is not on the list, so the
  // port has nothing to send only if this is empty and CurrentWrite is null.
  LIST_ENTRY WriteQueue;
  LIST_ENTRY MaskQueue;
  LIST_ENTRY PurgeQueue;
  PIRP CurrentRead;
  // The one write that may be at the lower device. Completion routines compare their IRP with it
  // and drop out on a mismatch; the DPCs read it under the cancel lock.
  PIRP CurrentWrite;
  PIRP CurrentMask;
  PIRP CurrentPurge;
  PIRP CurrentWait;
  ULONG ReadRefs;
  // Changed under the control lock. It starts at 0 with each write and gains a bit for the total
  // timer, if one is set, and one for the lower device.
  ULONG WriteRefs;
  ULONG MaskRefs;
  ULONG PurgeRefs;
  ULONG WaitRefs;
  // Sum of the lengths of the writes not yet finished. A write leaves it with its full length,
  // even if part of it was not sent. Changed under the cancel lock.
  ULONG TotalCharsQueued;

  // 4. Write progress.
  ULONG CurrentWriteLength;
  // Data bytes not yet sent, without padding. Together with the offset of WritePointer it makes up
  // the full length: after 4096 of 10000 bytes the offset is 4096 and 5904 remain.
  ULONG WriteRemaining;
  // Points into the system buffer of the current IRP, so it is of no use once that IRP is
  // completed.
  PUCHAR WritePointer;
  // Set while a transfer is built and used up by BuildZeroLengthPacket. While it is TRUE the write
  // is not over, even with no data remaining.
  BOOLEAN ZeroLengthPending;
  // Tells ContinueWrite that a cancel came from the total timer and not from the program.
  // StartWrite clears it.
  BOOLEAN WriteTimedOut;
  BOOLEAN TxEmptyArmed;
  // Used for each transfer of each write in turn; its status and length are those of the last one
  // until the next is built.
  PURB TransmitUrb;
  PURB OutResetUrb;
  // Serves one reset at a time; whoever raises OutResetInProgress from 0 owns it until the reset
  // completes.
  PIRP OutResetIrp;
  volatile LONG OutResetInProgress;
  // Counts the device object references taken for resets sent from a work item.
  // ResetBulkOutPipeDone uses it to tell whether there is one to drop.
  volatile LONG OutResetObjectRefs;
  // The USBD status of the last transfer, set on completion and put back to 0 by ContinueWrite.
  // After a stall it therefore stays visible until the reset has ended.
  ULONG LastBulkOutStatus;
  // While TRUE, the completion of the reset must not continue CurrentWrite, because the reset was
  // not made for that write.
  BOOLEAN OutResetByStart;
  // Exists only during an abort: allocated for it and freed, with AbortUrb, by the completion
  // routine.
  PIRP AbortIrp;
  PURB AbortUrb;
  KEVENT AbortEvent;
  // Nonzero sends writes through BuildPaddedTransmit, unless the personality has a builder of its
  // own.
  ULONG PaddingOn;
  PUCHAR PaddingBuffer;
  // The padded size of the transfer that is out, with ConsumedLength as the data bytes inside it.
  // An empty packet sets both to 0, so it adds nothing to the progress.
  ULONG PaddedLength;
  ULONG ConsumedLength;
  // Used to build a transfer and again to count data in one cut short, so it must not change while
  // a padded transfer is out.
  UCHAR PadByte;

  // 5. Receive.
  PZOLVMODEM_RING_BUFFER Ring;
  // Added by ZOLVMODEM_RingUsed when the write pointer has wrapped, so it must match the ring that
  // is allocated.
  ULONG RingSize;
  ULONG Rx80FullMark;
  PURB RxUrb;
  PIRP RxIrp;
  PURB RxResetUrb;
  PIRP RxResetIrp;
  PIO_COMPLETION_ROUTINE RxRoutine;
  PUCHAR SideBuffer;
  PUSBD_PIPE_INFORMATION InPipe;
  // Null until a pipe is bound. Writes are then refused unless the personality builds its own
  // transfers, and a reset or abort returns STATUS_INVALID_PARAMETER.
  PUSBD_PIPE_INFORMATION OutPipe;
  ULONG ExpectedPackets;
  ULONG RxAskedLength;  // bytes the pending IN transfer asked for
  BOOLEAN RxIrpAtLower;
  BOOLEAN KillInProgress;
  BOOLEAN TransferInFlight;
  UCHAR DataInterfaceNumber;
  BOOLEAN Resynchronise;
  BOOLEAN ReceiveStarted;
  BOOLEAN Stopping;
  BOOLEAN RxResetBusy;
  KEVENT ReceiveIdleEvent;
  volatile LONG EventCharCount;

  // 6. Wait mask.
  ULONG WaitMask;
  ULONG PendingEvents;
  PULONG ArmedWaitOutput;

  // 7. Line settings.
  ULONG TxHoldReasons;
  ULONG RxHoldReasons;
  ULONG ErrorWord;
  ULONG BaudRate;
  // Guarded by the control lock and copied as a whole when a write starts.
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_CHARS Chars;
  SERIAL_HANDFLOW Handflow;
  // The write path adds data bytes to TransmittedCount as they go out; padding is not counted.
  SERIALPERF_STATS Stats;
  UCHAR WordLength;
  UCHAR StopBits;
  UCHAR Parity;
  ULONG LineWord;
  ULONG ModemStatus;
  UCHAR LastModemStatusByte;
  // While it is nonzero the transmitter does not count as empty, and CheckTxEmpty raises no event.
  volatile LONG ImmediateCharCount;
  UCHAR DataMask;
  UCHAR EscapeChar;
  ULONG LastAmountInInQueue;

  // 8. Modem-status poll.
  ZOLVMODEM_STATUS_POLL Poll;

  // 9. Copied parameters.
  ULONG AllowSuspendWhileOpen;
  ULONG DisableCommPortRegistration;
  ULONG SuppressDataMasking;
  ULONG MinGetEncapsulatedSize;
  BOOLEAN StartReceiveAfterOpen;
  ULONG NeedInitialTxPipeReset;
  ULONG EnablePurgeHeuristics;
  ULONG EnableMdmStatusHeuristics;
  volatile LONG EnableSurpriseRemovalHeuristics;
  ULONG EnableSuspendHibernateHeuristics;
  ULONG EnableCloseProcessingHeuristics;
  ULONG EnableXonXoffProcessingHeuristics;
  ULONG DelaySetLinkUntilOpen;
  // Bit 1 holds back the last byte of a write that would end on a full packet; bit 2 sends an
  // empty packet instead. On NT bit 2 wins if both are set. Elsewhere bit 2 has no effect and bit
  // 1 decides.
  ULONG EnableWriteHeuristics;
  ULONG EnableOpenCloseNotificationControl;
  volatile LONG EnableSelectiveSuspendHeuristics;
  ULONG EnableCR3027;
  ULONG EnableRxBulkStream;
  ULONG StreamObjectCount;
  BOOLEAN AltModemStatus;

  // 10. Open accounting.
  volatile LONG OpenCount;
  LONG DataPathOpenCount;
  // A kernel mutex is waited for, so it can be taken only where the thread may block, below
  // DISPATCH_LEVEL.
  KMUTEX OpenMutex;

  // 11. AT-command channel.
  ZOLVMODEM_AT_COMMAND_STATE AtCommand;

  // 11a. CDC ACM.
  ZOLVMODEM_ACM_STATE Acm;

  // 12. Data channel.
  ULONG EnableCR1146;
  const UCHAR *ChannelIdentity;
  ULONG ChannelIdentityLength;
  BOOLEAN ChannelWaitPending;
  PIRP ChannelWaitIrp;

  // 13. Personality binding.
  PCZOLVMODEM_PERSONALITY Personality;
  PVOID PersonalityContext;
  PCZOLVMODEM_IOCTL_TABLE RemovedIoctlTable;
  ULONG RemovedIoctlCount;
  BOOLEAN DeviceGone;
  KEVENT SurpriseRemovalEvent;
  HANDLE CmHandle;
  ULONG IdleReceivedSnapshot;
  ULONG IdleTransmittedSnapshot;

  // 14. Locks, DPCs, timers.
  KSPIN_LOCK ControlLock;
  // Held around the routines of type ZOLVMODEM_SYNC_ROUTINE; the write path takes it inside the
  // cancel lock.
  KSPIN_LOCK SyncLock;
  // One DPC object is enough because one write is current at a time, and queueing a DPC that is
  // already queued does nothing.
  KDPC CompleteWriteDpc;
  KDPC CompleteReadDpc;
  KDPC ReadTotalDpc;
  KDPC ReadIntervalDpc;
  KDPC WriteTimeoutDpc;
  KDPC ErrorAbortDpc;
  KDPC CompleteWaitDpc;
  KTIMER ReadTotalTimer;
  KTIMER ReadIntervalTimer;
  // Set by StartWrite only if the timeouts give a nonzero time. Setting a timer that is still
  // running replaces its due time.
  KTIMER WriteTotalTimer;
  BOOLEAN TimersReady;
};

// Returns null both for a device without an extension and for one whose serial state does not
// exist, so callers that can run early must test the result.
FORCEINLINE PZOLVMODEM_SERIAL_STATE ZOLVMODEM_State(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  return ext != NULL ? (PZOLVMODEM_SERIAL_STATE)ext->ClientState : NULL;
}
// Decides, among other things, whether a write may be closed with an empty packet.
FORCEINLINE BOOLEAN ZOLVMODEM_IsNt(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return ZOLVUSB_VersionIn(Extension->DriverContext->VersionCode, ZOLVUSB_VERSION_NT_FAMILY);
}
FORCEINLINE BOOLEAN ZOLVMODEM_IsLegacy(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return ZOLVUSB_VersionIn(Extension->DriverContext->VersionCode, ZOLVUSB_VERSION_LEGACY);
}
// The bytes in use of the ring. Control lock held.
FORCEINLINE ULONG ZOLVMODEM_RingUsed(PZOLVMODEM_SERIAL_STATE State) {
  PZOLVMODEM_RING_BUFFER r = State->Ring;
  // With a RingSize of 4096, Read at offset 4000 and Write at 100, the difference is -3900, and
  // adding 4096 gives 196 bytes. Equal pointers give 0.
  return r->Write >= r->Read ? (ULONG)(r->Write - r->Read) : (ULONG)(r->Write - r->Read) + State->RingSize;
}
// A USBD status is a stall: halted with both top bits, the stall PID, or low 28 bits 4.
FORCEINLINE BOOLEAN ZOLVMODEM_IsStall(ULONG UsbdStatus) {
  // 0xC0000004 passes. 0x80000004 does not, though ZOLVMODEM_LowBitsAre with 4 accepts it. The
  // first test ignores bits 28 and 29.
  return ((UsbdStatus & 0xC0000000u) == 0xC0000000u && (UsbdStatus & 0x0FFFFFFFu) == 4) ||
                 UsbdStatus == 0xC0000004u
             ? TRUE
             : FALSE;
}
// Ignores the top four bits, so the same error code matches whatever state bits come with it.
FORCEINLINE BOOLEAN ZOLVMODEM_LowBitsAre(ULONG UsbdStatus, ULONG Low) {
  return (UsbdStatus & 0x0FFFFFFFu) == Low ? TRUE : FALSE;
}
FORCEINLINE BOOLEAN ZOLVMODEM_IsDeviceGoneStatus(ULONG UsbdStatus) {
  // The low bits of the USBD codes for a device that does not respond (5) and for one that is gone
  // (0x7000).
  return ZOLVMODEM_LowBitsAre(UsbdStatus, 0x5) || ZOLVMODEM_LowBitsAre(UsbdStatus, 0x7000);
}

// ---------------------------------------------------------------------------------------------
// Private requests

#define IOCTL_ZOLVMODEM_SET_TSP_CLIENT 0x222400u
#define IOCTL_ZOLVMODEM_CLEAR_TSP_CLIENT 0x222404u
#define IOCTL_ZOLVMODEM_GET_CHANNEL_IDENTITY 0x223414u
#define IOCTL_ZOLVMODEM_WAIT_CHANNEL_EVENT 0x222004u

// ---------------------------------------------------------------------------------------------
// Routines

extern "C" {

// The array bound comes from the enum, so a definition with more rows than there are parameter
// values does not compile.
extern const ZOLVUSB_PARAMETER_DEFINITION ZOLVMODEM_SerialParameterTable[ZOLVMODEM_P_COUNT];
extern const ZOLVMODEM_IOCTL_TABLE ZOLVMODEM_DefaultIoctlTable;
extern const UCHAR ZOLVMODEM_ChannelIdentity[44];
extern const GUID GUID_ZE88_COMPORT_CLASS;  // GUID_DEVINTERFACE_COMPORT

// Hooks and dispatch.
NTSTATUS ZOLVMODEM_NullHook(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_EmptyCallback(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_StartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_StopDevice(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_RemoveDeviceCleanup(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_QueryPowerVeto(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                  DEVICE_POWER_STATE DeviceState);
VOID ZOLVMODEM_OnDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE NewState);
VOID ZOLVMODEM_NotifySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ZOLVMODEM_PowerStateChosen(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
NTSTATUS ZOLVMODEM_PassIrpDown(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                               PBOOLEAN Complete);
BOOLEAN ZOLVMODEM_IsPortIdle(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchPrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVMODEM_DispatchInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PVOID *ZOLVMODEM_GetPersonalityExtension(PZOLVMODEM_SERIAL_STATE State);

// Serial state and COM naming.
NTSTATUS ZOLVMODEM_CreateSerialState(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_FreeSerialState(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_DeleteSerialCommEntry(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_DisableComPortInterface(PZOLVMODEM_SERIAL_STATE State);
VOID ZOLVMODEM_ResetFlowLimits(PZOLVMODEM_SERIAL_STATE State);

// Queues.
NTSTATUS ZOLVMODEM_StartOrQueue(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PLIST_ENTRY Queue, PIRP *Current,
                                ZOLVMODEM_START_ROUTINE Start);
// Has the shape of a cancel routine. The I/O manager enters such a routine with the cancel lock
// held, and it must release the lock with Irp->CancelIrql.
VOID ZOLVMODEM_CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The general step behind GetNextWrite. The caller sets the status of the current request before
// it asks for completion.
VOID ZOLVMODEM_GetNextIrp(PZOLVMODEM_SERIAL_STATE State, PIRP *Current, PLIST_ENTRY Queue, PIRP *Next,
                          BOOLEAN CompleteCurrent);
// Entered with the cancel lock held at Irql and returns with it released. Each caller names its
// own bit in RefsToDrop: CompleteWriteDpc the lower device's, WriteTimeoutDpc the timer's. A timer
// that does not apply is passed as null, as the timeout DPC does for the timer that has just
// fired.
VOID ZOLVMODEM_TryToCompleteCurrent(PZOLVMODEM_SERIAL_STATE State, ZOLVMODEM_SYNC_ROUTINE Sync, KIRQL Irql,
                                    NTSTATUS Status, PIRP *Current, PLIST_ENTRY Queue, PKTIMER IntervalTimer,
                                    PKTIMER TotalTimer, ZOLVMODEM_START_ROUTINE Start,
                                    ZOLVMODEM_GET_NEXT_ROUTINE GetNext, ULONG RefsToDrop);
VOID ZOLVMODEM_KillAllInQueue(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP *Current);
VOID ZOLVMODEM_KillAllReadsOrWrites(PZOLVMODEM_SERIAL_STATE State);
// Routine may be null, as the flush dispatch shows. After STATUS_CANCELLED the caller returns
// without touching the IRP.
NTSTATUS ZOLVMODEM_CompleteIfError(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp);
// TRUE means that the dispatch routine has nothing more to do but return *Status.
BOOLEAN ZOLVMODEM_FinishAtDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length, NTSTATUS *Status);
VOID ZOLVMODEM_ErrorAbortDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
// Current is the address of a slot in the state, such as &State->CurrentWrite. The address of a
// local copy would not identify the slot.
PULONG ZOLVMODEM_RefsOf(PZOLVMODEM_SERIAL_STATE State, PIRP *Current);

// Read.
NTSTATUS ZOLVMODEM_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_StartRead(PZOLVMODEM_SERIAL_STATE State);
ULONG ZOLVMODEM_CopyFromRing(PZOLVMODEM_SERIAL_STATE State);
BOOLEAN ZOLVMODEM_GrabReadFromRx(PVOID State);
VOID ZOLVMODEM_ReturnReadToRx(PZOLVMODEM_SERIAL_STATE State);
VOID ZOLVMODEM_CompleteReadDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
VOID ZOLVMODEM_ReadTotalTimeoutDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
VOID ZOLVMODEM_ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
VOID ZOLVMODEM_CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Write.
NTSTATUS ZOLVMODEM_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_StartWrite(PZOLVMODEM_SERIAL_STATE State);
NTSTATUS ZOLVMODEM_StartFlush(PZOLVMODEM_SERIAL_STATE State);
VOID ZOLVMODEM_GetNextWrite(PZOLVMODEM_SERIAL_STATE State, PIRP *Current, PLIST_ENTRY Queue, PIRP *Next,
                            BOOLEAN CompleteCurrent);
// Prepares the IRP and URB for one transfer; sending them is left to the caller, which must not
// send after a failure status.
NTSTATUS ZOLVMODEM_BuildBulkOutTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length);
NTSTATUS ZOLVMODEM_BuildZeroLengthPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb);
NTSTATUS ZOLVMODEM_BuildPaddedTransmit(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length);
NTSTATUS ZOLVMODEM_WriteTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID State);
// The common end of every transfer, reached directly from its completion or, after a stall, from
// that of the reset. It sends the next transfer or queues the DPC that completes the write.
NTSTATUS ZOLVMODEM_ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVMODEM_SERIAL_STATE State);
VOID ZOLVMODEM_CompleteWriteDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
VOID ZOLVMODEM_WriteTimeoutDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
BOOLEAN ZOLVMODEM_CheckTxEmpty(PVOID State);
// Returns STATUS_INVALID_PARAMETER without a state or an OUT pipe and STATUS_UNSUCCESSFUL while
// another reset runs. In both cases nothing is sent.
NTSTATUS ZOLVMODEM_ResetBulkOutPipe(PZOLVUSB_DEVICE_EXTENSION Extension);
// After a failed transfer of the port's own on the OUT pipe (an AT command, an immediate
// character): a stall or an error-state status resets the pipe, unless a reset already runs.
VOID ZOLVMODEM_ResetOutPipeAfterOwnTransfer(PZOLVMODEM_SERIAL_STATE State, NTSTATUS Status, ULONG UsbdStatus);
VOID ZOLVMODEM_ResetOutPipeAfterImmediateChar(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb);
NTSTATUS ZOLVMODEM_ResetBulkOutPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
// Blocks until the abort has completed, so it cannot be called from a DPC or with a spin lock
// held.
NTSTATUS ZOLVMODEM_AbortBulkOutPipe(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_AbortBulkOutPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);

// Purge and wait mask.
ULONG ZOLVMODEM_PerformPurge(PZOLVMODEM_SERIAL_STATE State);
NTSTATUS ZOLVMODEM_StartMaskRequest(PZOLVMODEM_SERIAL_STATE State);
BOOLEAN ZOLVMODEM_ApplyWaitMask(PVOID State);
BOOLEAN ZOLVMODEM_ArmCurrentWait(PVOID State);
BOOLEAN ZOLVMODEM_ClearCurrentWait(PVOID State);
VOID ZOLVMODEM_CancelCurrentWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ZOLVMODEM_CompleteWaitDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
// CancelLockHeld describes the caller's situation. CheckTxEmpty passes TRUE because it runs inside
// the cancel lock.
ULONG ZOLVMODEM_SignalEvents(PZOLVMODEM_SERIAL_STATE State, ULONG Events, BOOLEAN CancelLockHeld);

// Open, close and the data channel.
NTSTATUS ZOLVMODEM_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVMODEM_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ZOLVMODEM_DeleteDeviceWorkItem(PVOID DeviceObject);
NTSTATUS ZOLVMODEM_OpenDataPath(PDEVICE_OBJECT DeviceObject);
VOID ZOLVMODEM_CloseDataPath(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_DataChannelIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVMODEM_CompleteDataChannelWait(PZOLVMODEM_SERIAL_STATE State, NTSTATUS Status);
VOID ZOLVMODEM_CancelDataChannelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Receive engine.
NTSTATUS ZOLVMODEM_BindBulkPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_AllocReceivePacket(PDEVICE_OBJECT DeviceObject);
// The side buffer of one IN packet (the IN pipe bound).
NTSTATUS ZOLVMODEM_AllocSideBuffer(PZOLVMODEM_SERIAL_STATE State);
// Fits the personality's StartReceive slot; the three routines after it likewise fit RoomCheck,
// RestartReceive and StopReceive.
NTSTATUS ZOLVMODEM_StartReceive(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_CheckReceiveRoom(PDEVICE_OBJECT DeviceObject, ULONG BytesInUse);
NTSTATUS ZOLVMODEM_RestartReceive(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_KillRxIrp(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_StartRxUrb(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_SubmitBulkIn(PZOLVUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Routine);
NTSTATUS ZOLVMODEM_ResetBulkInPipe(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_BulkInComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
NTSTATUS ZOLVMODEM_ResetBulkInPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
NTSTATUS ZOLVMODEM_ProcessReceivedData(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
ULONG ZOLVMODEM_StoreReceivedChars(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length);

// Default control handlers and capability masks.
VOID ZOLVMODEM_FillCommProp(PZOLVMODEM_SERIAL_STATE State, PSERIAL_COMMPROP Properties);
ULONG ZOLVMODEM_DataBitsToMask(ULONG WordLength);
ULONG ZOLVMODEM_ParityToMask(ULONG Parity);
ULONG ZOLVMODEM_BaudToMask(ULONG Rate);
NTSTATUS ZOLVMODEM_CheckBaudAgainstMask(PVOID Context, ULONG Rate, ULONG MaxBaud, ULONG SettableBaud);
// Has the shape of a start routine, so it can be handed to ZOLVMODEM_StartOrQueue.
NTSTATUS ZOLVMODEM_StartPurge(PZOLVMODEM_SERIAL_STATE State);
NTSTATUS ZOLVMODEM_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVMODEM_IoctlSetBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
BOOLEAN ZOLVMODEM_LineControlSettable(PZOLVMODEM_SERIAL_STATE State, const SERIAL_LINE_CONTROL *Line);

// CDC ACM personality.
extern const ZOLVMODEM_PERSONALITY ZOLVACM_Personality;
extern const ZOLVMODEM_IOCTL_TABLE ZOLVACM_IoctlTable;
// The 4-byte answer with which a handset proves, to vendor request 0xFE, that it pads.
extern const UCHAR ZOLVACM_PaddingAnswer[4];
NTSTATUS ZOLVACM_Connect(PDEVICE_OBJECT DeviceObject);
VOID ZOLVACM_Disconnect(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVACM_Open(PDEVICE_OBJECT DeviceObject, ULONG Zero);
VOID ZOLVACM_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero);
// Fits the ReceiveParser slot of the personality, including its unused-looking last parameter,
// which has to stay for the types to match.
NTSTATUS ZOLVACM_StripPaddingTrailer(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PUCHAR *NewData,
                                     PULONG NewLength, ULONG Zero);
NTSTATUS ZOLVACM_BindDataPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVACM_SelectDataInterface(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVACM_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVACM_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVMODEM_ImmediateCharDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID State);
ULONG ZOLVACM_OnSerialState(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT UartState);
NTSTATUS ZOLVACM_GetCommFeature(PZOLVMODEM_SERIAL_STATE State, USHORT Feature, PUCHAR Buffer);
NTSTATUS ZOLVACM_SetCommFeature(PZOLVMODEM_SERIAL_STATE State, USHORT Feature, PUCHAR Buffer);
NTSTATUS ZOLVACM_SetAbstractState(PZOLVMODEM_SERIAL_STATE State);
NTSTATUS ZOLVACM_SetControlLineStateSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT LineState);
NTSTATUS ZOLVACM_DetectBytePadding(PZOLVMODEM_SERIAL_STATE State, PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
NTSTATUS ZOLVACM_ConfirmBytePadding(PDEVICE_OBJECT DeviceObject);

// AT-command channel.
NTSTATUS ZOLVMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, PUCHAR Command, ULONG TimeoutMs);
NTSTATUS ZOLVMODEM_SubmitAtCmdWrite(PZOLVMODEM_SERIAL_STATE State, PUCHAR Buffer, ULONG Length);
NTSTATUS ZOLVMODEM_AtCmdWriteComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID State);
NTSTATUS ZOLVMODEM_FilterAtResponse(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PBOOLEAN Taken);

// Modem status.
NTSTATUS ZOLVMODEM_AllocStatusPollIrp(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_StartStatusPoll(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_StopStatusPoll(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVMODEM_IssueStatusPoll(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVMODEM_CompleteStatusPoll(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
NTSTATUS ZOLVMODEM_OnStatusPollDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Extension);
VOID ZOLVMODEM_StatusPollDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2);
UCHAR ZOLVMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, UCHAR StatusByte);
VOID ZOLVMODEM_FreeStatusPoll(PZOLVMODEM_SERIAL_STATE State);


// USB control requests. Asynchronous ones travel on the caller's serial device-control IRP
// (one context and one URB each); a request callback decides the IRP's final status.
typedef struct _ZOLVMODEM_REQUEST_CONTEXT ZOLVMODEM_REQUEST_CONTEXT, *PZOLVMODEM_REQUEST_CONTEXT;
// The status it returns becomes the final status of the caller's IRP, so a callback can turn a
// device error into success or the reverse.
typedef NTSTATUS (*ZOLVMODEM_REQUEST_CALLBACK)(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                               PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred);
// Belongs to one request and travels as the context of its completion routine, so it must outlive
// the transfer and cannot be placed on the sender's stack.
struct _ZOLVMODEM_REQUEST_CONTEXT {
  ZOLVMODEM_REQUEST_CALLBACK Callback;
  PVOID Data;
  ULONG Length;
  BOOLEAN OwnsBuffer;
  PVOID CallerData;
  PURB Urb;
  PZOLVMODEM_SERIAL_STATE State;
};
#define ZOLVMODEM_VENDOR_BLOCK_REQUEST 0x0F
#define ZOLVMODEM_VENDOR_BLOCK_SIZE 576
#define ZOLVMODEM_ABSTRACT_STATE_SELECTOR 1
// Bits of EnableSurpriseRemovalHeuristics.
#define ZOLVMODEM_SR_CHECK_PORT 0x2
// A bit of its own beside ZOLVMODEM_SR_CHECK_PORT; both set give 0x6.
#define ZOLVMODEM_SR_WAIT_REMOVAL 0x4

// The senders mark a caller's IRP pending and return STATUS_PENDING: its final status is the one
// the callback chooses, whether the lower device answers at once or later.
NTSTATUS ZOLVMODEM_SendVendorInAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, ULONG Length,
                                     ZOLVMODEM_REQUEST_CALLBACK Callback);
NTSTATUS ZOLVMODEM_SendVendorOutAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, USHORT Value,
                                      PVOID Data, ULONG Length, PVOID CallerData,
                                      ZOLVMODEM_REQUEST_CALLBACK Callback);
NTSTATUS ZOLVMODEM_SendClassRequestAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, USHORT Value,
                                         PVOID Data, ULONG Length, ZOLVMODEM_REQUEST_CALLBACK Callback);
// Has the shape of an I/O completion routine, so it may run at DISPATCH_LEVEL and must not wait.
NTSTATUS ZOLVMODEM_RequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ZOLVMODEM_FinishRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVMODEM_REQUEST_CONTEXT Context);
VOID ZOLVMODEM_CheckPortAfterError(PVOID Record);
// This routine and the next two have the callback type, so a sender can be given any of them as
// Callback.
NTSTATUS ZOLVMODEM_FreeRequestBuffer(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                     PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred);
NTSTATUS ZOLVMODEM_IgnoreRequestError(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                      PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred);
NTSTATUS ZOLVMODEM_MapRequestError(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                   PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred);
// Synchronous requests, PASSIVE_LEVEL. *Transferred (may be null) receives the bytes the device
// answered, so that a caller can refuse a short answer.
NTSTATUS ZOLVMODEM_ControlInSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Value, USHORT Index,
                                 PVOID Buffer, ULONG Length, USHORT Function, PULONG Transferred);
NTSTATUS ZOLVMODEM_ClassOutSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Index, PVOID Buffer,
                                ULONG Length);
NTSTATUS ZOLVMODEM_VendorOutSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Value, PVOID Buffer,
                                 ULONG Length);
NTSTATUS ZOLVMODEM_VendorReadBlockSync(PZOLVMODEM_SERIAL_STATE State, PVOID Buffer, PULONG Transferred);

}  // extern "C"

// The next stack location of Irp becomes an IOCTL_INTERNAL_USB_SUBMIT_URB of Urb to Lower, with
// Completion called on success, error and cancel.
FORCEINLINE VOID ZOLVMODEM_SetUrbRequest(PIRP Irp, PDEVICE_OBJECT Lower, PURB Urb, PIO_COMPLETION_ROUTINE Completion,
                                         PVOID Context) {
  // Only fills in the location; the caller sends the IRP with IoCallDriver. The USB stack finds
  // the URB in Argument1.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = 0;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Urb;
  next->DeviceObject = Lower;
  // All three flags are needed: without the one for error or cancel, a failed or cancelled
  // transfer would bypass the routine, and the write would stay current without an end.
  IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
}
// Re-initialises one of the port's own IRPs for the lower stack and moves it to its own first
// location.
FORCEINLINE VOID ZOLVMODEM_ReuseOwnIrp(PIRP Irp, PDEVICE_OBJECT Lower) {
  // One location more than the lower stack needs: with a lower StackSize of 4 the IRP has 5, the
  // first for the port itself. The IRP must have been allocated for at least this many, as
  // ZOLVMODEM_AbortBulkOutPipe does.
  CCHAR stack = (CCHAR)(Lower->StackSize + 1);
  // Wipes the status, the cancel flag and all stack locations, so the IRP must not be in use
  // anywhere.
  IoInitializeIrp(Irp, IoSizeOfIrp(stack), stack);
  IoSetNextIrpStackLocation(Irp);
}
// One of the port's own IRPs made ready to carry a pipe request (reset or abort) of Pipe.
FORCEINLINE VOID ZOLVMODEM_PreparePipeRequest(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PURB Urb, USHORT Function,
                                              USBD_PIPE_HANDLE Pipe, PIO_COMPLETION_ROUTINE Completion, PVOID Context) {
  RtlZeroMemory(Urb, ZOLVMODEM_URB_BLOCK_SIZE);
  // Legacy systems are given a length of 32 and others 40. Both fit well inside the cleared block.
  Urb->UrbHeader.Length = ZOLVUSB_VersionIn(Extension->DriverContext->VersionCode, ZOLVUSB_VERSION_LEGACY) ? 32 : 40;
  Urb->UrbHeader.Function = Function;
  Urb->UrbPipeRequest.PipeHandle = Pipe;
  // Must come before ZOLVMODEM_SetUrbRequest, because initialising the IRP afterwards would erase
  // the request and its completion routine.
  ZOLVMODEM_ReuseOwnIrp(Irp, Extension->LowerDeviceObject);
  ZOLVMODEM_SetUrbRequest(Irp, Extension->LowerDeviceObject, Urb, Completion, Context);
}
// A pipe's largest transfer; 0 from the stack means no limit of its own.
FORCEINLINE ULONG ZOLVMODEM_TransferLimit(PUSBD_PIPE_INFORMATION Pipe) {
  // MAXULONG lets a plain write go down in one transfer, as the caller takes the smaller of the
  // limit and the length.
  return Pipe->MaximumTransferSize != 0 ? Pipe->MaximumTransferSize : MAXULONG;
}
// Hands an IRP whose next location is ready to the critical work queue, which sends it at
// PASSIVE_LEVEL. FALSE when no record could be had.
FORCEINLINE BOOLEAN ZOLVMODEM_SendDeferred(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // Nonpaged, because callers run at DISPATCH_LEVEL and the work item lives inside the record.
  PZOLVUSB_DEFERRED_SEND record =
      (PZOLVUSB_DEFERRED_SEND)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVUSB_DEFERRED_SEND), ZOLVUSB_POOL_TAG);
  // The IRP has not been touched and still belongs to the caller, which has to end the operation
  // itself, as ResetOutPipe does.
  if (record == NULL) return FALSE;
  RtlZeroMemory(record, sizeof(*record));
  // No reference is taken here. The caller must hold one until the IRP completes, or the device
  // object could go away before the worker runs.
  record->DeviceObject = DeviceObject;
  record->Irp = Irp;
  record->Release = NULL;
  ExInitializeWorkItem(&record->WorkItem, ZOLVUSB_SendDeferredIrp, record);
  // From here on the record belongs to the worker, which may run before this call returns, so it
  // is not used again.
  ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
  return TRUE;
}
