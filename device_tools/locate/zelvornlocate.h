/* zelvornlocate: the Zelvorn device locator library.
 *
 * A diagnostic application loads libzelvornlocate.so, calls Initialize,
 * lists the devices that zelvornapp finds on the network, locks one for its
 * own use (the library then keeps the lock alive with life signs on a
 * thread of its own) and calls Deinitialize last.
 *
 * This is the 64-bit Linux build. Every record below uses native pointers
 * and the layouts stated next to it; the sizes are checked at compile time.
 * The calling convention is the platform's C convention (the original
 * Windows build exports the same names with ordinals, which have no meaning
 * here: 1 Initialize, 2 Deinitialize, 3 GetDeviceList, 4 LockDevice,
 * 5 UnlockDevice, 6 GetInfoWLAN, 7 GetRunningModules, 8 RequestModules,
 * 9 UpdateStatus, 10 GetError, 11 Ioctl, 12 DllRegisterServer,
 * 13 DllUnregisterServer, 14 DeviceIoctl, 15 FreeDeviceIoctl,
 * 16 GetSSIDsModeAndCertExpDate, 17 SwitchWlanMode, 18 RegisterLogHandler,
 * 19 GetNewDeviceList, 20 FreeNewDeviceList, 21 SetApiLevel).
 *
 * Every exported function may be called from several threads at once.
 */
#ifndef ZELVORNLOCATE_H
#define ZELVORNLOCATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ZV_BOOL;   /* nonzero: success */
typedef uint32_t ZV_DWORD;
typedef int32_t ZV_HRESULT; /* 0 success, ZV_E_FAIL failure */

#define ZV_S_OK 0
#define ZV_E_FAIL (-2147467259) /* 0x80004005 */

/* Result codes of the device functions. */
enum {
  ZV_OK = 0,               /* success (RequestModules: nothing to update) */
  ZV_ERROR = 1,            /* error; the text comes from GetError */
  ZV_UPDATE_RUNNING = 2,   /* update started or still running */
  ZV_NOT_IN_LIST = 3,      /* serial not in the last device list */
  ZV_CONNECT_FAILED = 4,   /* connection to the device failed */
  ZV_LOCK_REFUSED = 5,     /* lock refused, or already held by this library */
  ZV_NOT_LOCKED = 6,       /* device not locked by this library */
  ZV_BUFFER_TOO_SMALL = 7, /* GetError's buffer is too small */
  ZV_NOT_SUPPORTED = 9
};

/* Log levels handed to the log handler (the character codes). */
enum { ZV_LOG_ERROR = 'e', ZV_LOG_WARNING = 'w', ZV_LOG_INFO = 'i', ZV_LOG_TRACE = 't' };

/* One entry of GetDeviceList: the device's 159-byte answer, as it travels on
 * the wire (text fields NUL-padded ASCII). 159 bytes, no padding. */
typedef struct DeviceResponse {
  unsigned char length[4]; /* +0   159, big-endian */
  char type[8];            /* +4   "Zelvorn" */
  char marker[4];          /* +12  "100" */
  char ipv4[19];           /* +16  IPv4 address text */
  char status[5];          /* +35  status characters */
  char serial[8];          /* +40  serial number, decimal digits */
  char clip[3];            /* +48 */
  char alias[25];          /* +51 */
  char reserved1[19];      /* +76  empty */
  char reserved2[64];      /* +95  empty */
} DeviceResponse;

/* GetNewDeviceList returns one block: a NULL-terminated array of pointers
 * to NEW_DEVICE_ENTRY; each entry is followed directly by its
 * DEVICE_TAG_VALUE pairs, ended by a pair with tag 0 and a NULL value.
 * NEW_DEVICE_ENTRY: 16 bytes (+0 type text, +8 serial text).
 * DEVICE_TAG_VALUE: 16 bytes (+0 tag, +2 six bytes of padding, +8 text). */
typedef struct NEW_DEVICE_ENTRY {
  const char* type;
  const char* serial;
} NEW_DEVICE_ENTRY;

typedef struct DEVICE_TAG_VALUE {
  uint16_t tag;
  const char* value;
} DEVICE_TAG_VALUE;

/* Tags, in the order in which they appear. */
enum {
  ZV_TAG_END = 0,
  ZV_TAG_TYPE = 1,
  ZV_TAG_SERIAL = 2,
  ZV_TAG_IPV4 = 3,   /* only when not empty */
  ZV_TAG_IPV6 = 4,   /* only when not empty */
  ZV_TAG_STATUS = 5,
  ZV_TAG_CLIP = 6,   /* only when not empty */
  ZV_TAG_ALIAS = 7   /* only when not empty */
};

/* The device's WLAN block: eleven 32-bit words, 44 bytes. Word 0 is 44 in
 * network byte order; word 1 the WLAN mode (1 access point, 2
 * infrastructure, 0 neither) in host order; words 2 to 10 as the device
 * reports them, in host order. */
typedef struct WLAN_INFO {
  uint32_t words[11];
} WLAN_INFO;

/* A name and value pair of DeviceIoctl: 16 bytes. */
typedef struct IOCTL_PAIR {
  char* name;
  char* value;
} IOCTL_PAIR;

/* Called on the logging thread with context 0, the level character and one
 * line ending in a newline; the text is freed when the handler returns.
 * The handler must not wait for another thread of the library. */
typedef void (*LOG_HANDLER)(uint32_t context, int level, const char* line);

ZV_BOOL Initialize(void);
ZV_BOOL Deinitialize(void);
ZV_BOOL GetDeviceList(ZV_DWORD* count, DeviceResponse** list);
NEW_DEVICE_ENTRY** GetNewDeviceList(void);
void FreeNewDeviceList(NEW_DEVICE_ENTRY** block);
ZV_DWORD LockDevice(const char* serial);
ZV_DWORD UnlockDevice(const char* serial);
ZV_DWORD GetInfoWLAN(const char* serial, WLAN_INFO* info);
ZV_DWORD GetRunningModules(void* a, void* b, void* c, void* d, void* e);
ZV_DWORD RequestModules(const char* serial, const char* module, const char* version);
ZV_DWORD UpdateStatus(const char* serial, int* percent, char* text, int textSize);
ZV_DWORD GetError(char* buffer, ZV_DWORD* size);
ZV_DWORD Ioctl(const char* serial, ZV_DWORD code, int* value, char* out);
ZV_HRESULT DllRegisterServer(void);
ZV_HRESULT DllUnregisterServer(void);
ZV_DWORD DeviceIoctl(const char* serial, const char* name, IOCTL_PAIR* in, int inCount,
                     IOCTL_PAIR** out, int* outCount);
void FreeDeviceIoctl(void* block);
ZV_DWORD GetSSIDsModeAndCertExpDate(const char* serial, char* out, int outSize);
ZV_DWORD SwitchWlanMode(const char* serial, ZV_BOOL infrastructure, int timeout);
ZV_DWORD RegisterLogHandler(LOG_HANDLER handler, uint32_t reserved);
int SetApiLevel(int level);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(DeviceResponse) == 159, "DeviceResponse is 159 bytes");
static_assert(sizeof(NEW_DEVICE_ENTRY) == 16, "NEW_DEVICE_ENTRY is 16 bytes");
static_assert(sizeof(DEVICE_TAG_VALUE) == 16, "DEVICE_TAG_VALUE is 16 bytes");
static_assert(sizeof(WLAN_INFO) == 44, "WLAN_INFO is 44 bytes");
static_assert(sizeof(IOCTL_PAIR) == 16, "IOCTL_PAIR is 16 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(DeviceResponse) == 159, "DeviceResponse is 159 bytes");
_Static_assert(sizeof(NEW_DEVICE_ENTRY) == 16, "NEW_DEVICE_ENTRY is 16 bytes");
_Static_assert(sizeof(DEVICE_TAG_VALUE) == 16, "DEVICE_TAG_VALUE is 16 bytes");
_Static_assert(sizeof(WLAN_INFO) == 44, "WLAN_INFO is 44 bytes");
_Static_assert(sizeof(IOCTL_PAIR) == 16, "IOCTL_PAIR is 16 bytes");
#endif

#endif /* ZELVORNLOCATE_H */
