/*
 * Turns USB descriptors into indented text, and reads a descriptor from a live device stack.
 * DescribeDevice prints the device descriptor, then each configuration through
 * DescribeConfiguration, then the strings that the device descriptor names. DescribeConfiguration
 * walks the bytes by bLength and passes descriptors of type 0x24 and 0x44 to Functional, with the
 * subclass of the interface before them. ReadDescriptor stands apart: it sends a URB down the
 * stack and waits for it, so it needs PASSIVE_LEVEL.
 */
#include "platform/usb/describe.h"

#include <cstdarg>
#include <cstdio>

namespace sim::usb {

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // vsnprintf cuts longer text to 255 characters and a terminator.
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// A read past the end gives 0 and never touches memory outside b: with b = {09, 02, 43, 00}, at =
// 2 gives 0x43 and at = 3 gives 0.
unsigned Le16(const Bytes& b, size_t at) { return at + 1 < b.size() ? (b[at] | (b[at + 1] << 8)) : 0; }

std::string Hex(const Bytes& b, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < b.size(); ++i) out += Format("%s%02X", out.empty() ? "" : " ", b[i]);
  return out;
}

// The GUID text of 16 bytes in descriptor (little-endian fields) order.
std::string GuidText(const Bytes& b, size_t at) {
  if (at + 16 > b.size()) return "?";
  return Format("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[at + 3], b[at + 2],
                b[at + 1], b[at], b[at + 5], b[at + 4], b[at + 7], b[at + 6], b[at + 8], b[at + 9], b[at + 10],
                b[at + 11], b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
}

std::string Functional(const Bytes& c, size_t at, uint8_t length, uint8_t interface_subclass) {
  // A descriptor of only 2 bytes has no subtype, and 0xFF sends it to the default case. The caller
  // has already checked that at + length lies within c.
  uint8_t subtype = length > 2 ? c[at + 2] : 0xFF;
  Bytes d(c.begin() + at, c.begin() + at + length);
  switch (subtype) {
    case 0x00: return Format("Header bcdCDC %04X", Le16(d, 3));
    case 0x01: return Format("Call Management caps %02X data interface %u", length > 3 ? d[3] : 0, length > 4 ? d[4] : 0);
    case 0x02: return Format("ACM bmCapabilities %02X", length > 3 ? d[3] : 0);
    case 0x06: {
      std::string s = Format("Union control %u subordinates", length > 3 ? d[3] : 0);
      for (size_t i = 4; i < length; ++i) s += Format(" %u", d[i]);
      return s;
    }
    case 0x12:
      // Under subclass 0x88 or type 0x44 the same subtype number carries mode bytes from offset 4
      // on, not the CDC content.
      if (interface_subclass == 0x88 || d[1] == 0x44) return "LINK-1 modes " + Hex(d, 4, length);
      return "MDLM " + (length >= 21 ? GuidText(d, 5) : std::string("(short)"));
    case 0x11:
      if (interface_subclass == 0x88 || d[1] == 0x44) return "LINK-0 modes " + Hex(d, 4, length);
      return "WHCM";
    case 0x13: return "MDLM detail " + Hex(d, 3, length);
    default: return Format("subtype %02X: ", subtype) + Hex(d, 3, length);
  }
}

}  // namespace

std::string DescribeDeviceDescriptor(const Bytes& d) {
  if (d.size() < 18) return "device descriptor: " + Hex(d, 0, d.size()) + " (short)\n";
  return Format("device: USB %04X class %02X/%02X/%02X ep0 %u VID_%04X PID_%04X REV_%04X strings %u/%u/%u configurations %u\n",
                Le16(d, 2), d[4], d[5], d[6], d[7], Le16(d, 8), Le16(d, 10), Le16(d, 12), d[14], d[15], d[16], d[17]);
}

std::string DescribeConfiguration(const Bytes& c) {
  std::string out;
  uint8_t subclass = 0;
  size_t at = 0;
  while (at + 2 <= c.size()) {
    uint8_t length = c[at], type = c[at + 1];
    // A bLength of 0 would keep the walk on the same spot for ever, and one past the end would
    // make the branches below read outside c.
    if (length < 2 || at + length > c.size()) {
      out += Format("  +%zu malformed descriptor (bLength %u)\n", at, length);
      break;
    }
    if (type == 2 && length >= 9) {
      // The power byte counts units of 2 mA, so 0x32 prints as 100 mA.
      out += Format("configuration %u: wTotalLength %u, %u interfaces, attributes %02X, %u mA\n", c[at + 5],
                    Le16(c, at + 2), c[at + 4], c[at + 7], c[at + 8] * 2u);
    } else if (type == 4 && length >= 9) {
      // Kept for the class descriptors that follow, until the next interface descriptor replaces
      // it.
      subclass = c[at + 6];
      out += Format("  interface %u alternate %u: class %02X/%02X/%02X, %u endpoints\n", c[at + 2], c[at + 3],
                    c[at + 5], c[at + 6], c[at + 7], c[at + 4]);
    } else if (type == 5 && length >= 7) {
      static const char* kinds[] = {"control", "isochronous", "bulk", "interrupt"};
      out += Format("    endpoint %02X %s, max packet %u, interval %u\n", c[at + 2], kinds[c[at + 3] & 3],
                    Le16(c, at + 4), c[at + 6]);
    } else if (type == 0x24 || type == 0x44) {
      out += Format("    %s %s\n", type == 0x24 ? "CS_INTERFACE" : "type 44", Functional(c, at, length, subclass).c_str());
    } else if (type == 0x0B && length >= 8) {
      out += Format("  association: first %u count %u class %02X/%02X/%02X\n", c[at + 2], c[at + 3], c[at + 4],
                    c[at + 5], c[at + 6]);
    } else {
      out += Format("    type %02X: %s\n", type, Hex(c, at, at + length).c_str());
    }
    at += length;
  }
  return out;
}

std::string DescribeDevice(const Device& device) {
  std::string out = DescribeDeviceDescriptor(device.device_descriptor());
  for (const Bytes& c : device.configurations()) out += DescribeConfiguration(c);
  const Bytes& d = device.device_descriptor();
  for (int i = 1; i <= 3 && d.size() >= 18; ++i) {
    // Bytes 14, 15 and 16 hold the manufacturer, product and serial number string indexes; 0 means
    // there is no such string.
    uint8_t index = d[13 + i];
    if (!index) continue;
    auto s = device.StringDescriptor(index, 0x0409);
    if (!s) continue;
    std::string text;
    // Text starts after the two header bytes; only the low byte of each UTF-16 unit is kept.
    for (size_t k = 2; k + 1 < std::min<size_t>(s->size(), (*s)[0]); k += 2) text.push_back(static_cast<char>((*s)[k]));
    out += Format("string %u: \"%s\"\n", index, text.c_str());
  }
  return out;
}

}  // namespace sim::usb

// ---- reading through a port device -----------------------------------------------------------

#include <usbdlib.h>

#include "platform/usb/bus.h"

namespace sim::usb {

Bytes ReadDescriptor(PDEVICE_OBJECT device, uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
  Bytes out(length);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, lang, out.data(),
                               nullptr, length, nullptr);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &iosb);
  if (!irp) return {};
  // The port device takes the URB from Argument1 of its stack location, so this must be set before
  // IoCallDriver.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
  NTSTATUS status = IoCallDriver(device, irp);
  // The URB, the event and the status block live on this stack, so the function must not return
  // while the request is still pending.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (!NT_SUCCESS(status)) return {};
  // The port device writes the number of bytes moved back into the URB: a request for 255 bytes
  // answered with 18 returns 18.
  out.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
  return out;
}

}  // namespace sim::usb
