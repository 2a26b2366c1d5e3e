// The board's network glue, shared by its units: the one lwIP interface, the
// Ethernet controller's driver and the receive thread that drives lwIP.
//
// lwIP runs without an OS (NO_SYS): every call into it is made from a
// firmware thread, never from an interrupt handler, and as exactly one
// firmware thread runs at a time, no two calls overlap.
#pragma once

#include <cstdint>

#include "../board.h"  // the seam: IrqAttach, IdleHookAdd, NetInit

struct netif;
struct pbuf;
struct ThreadRecord;

namespace net {

// The interface "eth0" as lwIP sees it; added by NetInit.
netif& Interface();
bool InterfaceAdded();

// The receive thread "rxi1": wakes it so it runs lwIP's timers now (a new
// timeout was started from another thread). Never switches.
void PokeReceiver();

// Asks the receive thread to take the sockets' writes and send what lwIP's
// TCP connections have queued (tcp_write, tcp_output): the whole output path
// down to the driver then runs on its stack, not on that of a service thread
// writing from deep in a page.
// Never switches.
void RequestTcpOutput();
// The same request without the wake: rxi1 takes the writes at its next
// round, which the idle hook starts once every thread waits (TcpOutputHeld).
void NoteTcpOutput();
// rxi1's part of that (tcp.cpp): copies the sockets' waiting writes into
// lwIP's send buffers, reopens read windows, sends, and wakes each writer
// whose bytes were all taken. True when a copy waits for heap memory.
bool TakeTcpWrites();
// A write taken whole is held until rxi1's next round, so that the writer's
// next write or its close (the FIN) joins its segment: whether any is held,
// and the sending of those held (rxi1, each round).
bool TcpOutputHeld();
void SendHeldTcpOutput();

// The same for the datagrams SysUdpSendTo queued (udp.cpp sends them).
void RequestUdpOutput();
void SendQueuedDatagrams();

// A received frame to drop before lwIP sees it: a TCP segment (no SYN, no
// RST) for no connection, beyond the one a millisecond that lwIP answers
// with its RST. Called by Drain.
bool Unanswerable(const pbuf* frame);

// Applies the DHCP set-up's and the interface set-up's hardware address.
void SetHardwareAddress(const std::uint8_t (&mac)[6]);
// All zeros: the interface has no hardware address of its own.
const std::uint8_t (&HardwareAddress())[6];

}  // namespace net

// The board's Ethernet controller driver (the board's folder; its address
// and interrupt line are in board_map.h).
namespace nic {

// Resets the controller: receiver and transmitter on, no interrupts yet, no
// station address. False when `base` is 0.
bool Reset(std::uintptr_t base);
// The station address the controller accepts frames for.
void SetStationAddress(const std::uint8_t (&mac)[6]);
// lwIP's link output: one frame (with ETH_PAD_SIZE bytes before it). Waits
// for the controller's packet memory, moving received frames out of it
// meanwhile; ERR_MEM only when the frames being sent hold it all.
int Transmit(netif* interface, pbuf* frame);
// Hands up to `limit` of the received frames (the interrupt handler moved
// them out of the controller) to `interface`'s input; returns how many.
// Thread context only.
int Drain(netif* interface, int limit);
// True while received frames wait for Drain.
bool FramesWaiting();
// Lets the controller interrupt again for received frames (the handler
// masks it after a bounded number of frames in one interrupt, or when its
// ring is full).
void ArmReceive();
// The interrupt handler for IrqAttach: moves received frames out of the
// controller and sets the flag that TakeInterrupt() reports.
void InterruptHandler();
// True (once) when the handler ran since the last call. Thread context.
bool TakeInterrupt();
// What the controller's frames came to since the reset.
struct Counters {
  std::uint32_t received;         // handed to lwIP
  std::uint32_t dropped_overrun;  // refused by the controller: its memory was full
  std::uint32_t dropped_full;     // the ring had no room
  std::uint32_t dropped_shed;     // datagrams and ICMP released unread, the ring half full
  std::uint32_t dropped_bad;      // bad frames
  std::uint32_t dropped_memory;   // no heap for lwIP's copy
  std::uint32_t send_waits;       // sends that waited for the packet memory
  std::uint32_t send_failed;      // sends given up after the wait
};
Counters Count();
// The sum of the counts of lost frames and sends that waited or failed: it
// changes whenever one of them does. Cheaper than Count().
std::uint32_t Troubles();

// What every driver keeps alike, and the three calls above over it
// (nic_counts.cpp): its counts, each a word that its handler or the
// receive thread adds to (the others with interrupts off), and the flag
// its handler sets for TakeInterrupt.
extern Counters counters;
extern volatile bool interrupted;

}  // namespace nic
