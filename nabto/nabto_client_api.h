#ifndef NABTO_NABTO_CLIENT_API_H_
#define NABTO_NABTO_CLIENT_API_H_

/*
 * The remote-access library's C calls. Every call returns a status; 0 means
 * success. No call throws. Texts are UTF-8; every buffer the library hands
 * out is released with nabtoFree.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int nabto_status_t;
typedef struct nabto_session* nabto_handle_t;
typedef struct nabto_stream* nabto_stream_t;

enum {
  NABTO_OK = 0,
  /* nabtoStartup has not run, or nabtoShutdown has. */
  NABTO_API_NOT_INITIALIZED = 3,
  /* A handle that is not (or no longer) an open session. */
  NABTO_INVALID_SESSION = 4,
  /* The home folder could not be created. */
  NABTO_HOME_FOLDER_FAILED = 5,
  /* No network socket could be had. */
  NABTO_NO_NETWORK = 12,
  /* A null pointer, an unknown user, or an RPC address that is not of the
   * form nabto://<device id>/<query name>. */
  NABTO_INVALID_ARGUMENT = 20,
  /* An interface XML text that was refused; the error text says why. */
  NABTO_INVALID_INTERFACE = 21,
  /* No memory for a result. */
  NABTO_OUT_OF_MEMORY = 22,
  /* Failed; the result text is a JSON message for the page:
   * {"error":{"event":N,"header":"...","detail":"..."}}. */
  NABTO_FAILED_WITH_JSON_MESSAGE = 26,
  /* The stream is over: the device closed or reset it, it gave up
   * resending, or its session was closed. */
  NABTO_STREAM_CLOSED = 30,
  /* nabtoStreamRead got nothing within the read time-out (option 1). */
  NABTO_STREAM_TIMEOUT = 31,
  /* The device was not found, refused the connection or the stream, or
   * did not answer them. */
  NABTO_CONNECT_FAILED = 32,
  /* A handle that is not (or no longer) an open stream. */
  NABTO_INVALID_STREAM = 33,
  /* An unknown option, or a value of the wrong size. */
  NABTO_INVALID_STREAM_OPTION = 34,
};

/* Option 1 of nabtoStreamSetOption: nabtoStreamRead's time-out in
 * milliseconds, a 4-byte integer greater than zero. */
enum { NABTO_STREAM_OPTION_RCVTIMEO = 1 };

/* Starts the library with its home folder, created when missing. */
nabto_status_t nabtoStartup(const char* homeDir);

/* Stops the library; open sessions are closed. Also fine when it never
 * started. */
nabto_status_t nabtoShutdown(void);

/* Opens a local session. Only the user "guest" with an empty password. */
nabto_status_t nabtoOpenSession(nabto_handle_t* session,
                                const char* id,
                                const char* password);

nabto_status_t nabtoCloseSession(nabto_handle_t session);

/* Sets the interface used for devices that have none of their own. On
 * failure *errorMessage (when errorMessage is not null) receives a text to
 * release with nabtoFree; on success it is set to null. */
nabto_status_t nabtoRpcSetDefaultInterface(nabto_handle_t session,
                                           const char* interfaceDefinition,
                                           char** errorMessage);

/* Sets the interface of one device, searched before the default one. */
nabto_status_t nabtoRpcSetInterface(nabto_handle_t session,
                                    const char* host,
                                    const char* interfaceDefinition,
                                    char** errorMessage);

/* Calls a query of a device: nabto://<device id>/<query name>?a=1&b=x.
 * NABTO_OK: *jsonResponse is {"request":{...},"response":{...}}.
 * NABTO_FAILED_WITH_JSON_MESSAGE: *jsonResponse is the error message.
 * Other statuses leave *jsonResponse null. Several calls may run at once on
 * one session, from several threads. */
nabto_status_t nabtoRpcInvoke(nabto_handle_t session,
                              const char* nabtoUrl,
                              char** jsonResponse);

/* The ids of the devices that answer discovery on the local network. The
 * array and its texts are one buffer: release it with one nabtoFree. */
nabto_status_t nabtoGetLocalDevices(char*** devices, int* numberOfDevices);

/* Opens a stream to a device over a local connection (one per device,
 * shared by its streams). Streams are used from any thread; one stream's
 * calls may overlap. */
nabto_status_t nabtoStreamOpen(nabto_stream_t* stream,
                               nabto_handle_t session,
                               const char* deviceId);

nabto_status_t nabtoStreamSetOption(nabto_stream_t stream,
                                    int optionName,
                                    const void* optionValue,
                                    size_t optionLength);

/* Queues the bytes; they are sent as the device's window allows. */
nabto_status_t nabtoStreamWrite(nabto_stream_t stream,
                                const char* buf,
                                size_t len);

/* Waits up to the read time-out for bytes. NABTO_OK: *buf (released with
 * nabtoFree) holds *len > 0 bytes. Any other status ends reading. */
nabto_status_t nabtoStreamRead(nabto_stream_t stream,
                               char** buf,
                               size_t* len);

/* Releases the handle at once; the stream is closed behind it (a FIN
 * handshake, else a reset). */
nabto_status_t nabtoStreamClose(nabto_stream_t stream);

/* Releases a buffer the library returned; null is fine. */
nabto_status_t nabtoFree(void* p);

#ifdef __cplusplus
}
#endif

#endif /* NABTO_NABTO_CLIENT_API_H_ */
