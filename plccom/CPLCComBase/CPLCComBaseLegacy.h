// The services of the older runtime generation that CPLCComBase carries over a
// transport's raw SendService (CPLCComBaseLegacy.cpp): status, stop and start,
// reset, project information, file transfer in blocks of at most
// PLCCOM_LEGACY_BLOCK bytes with an additive checksum, rename, delete,
// directory listing, boot-project reload, retain files, "rtsinfo" and the
// target check. Every multi-byte field is in the target's byte order.
//
// Replies come from the controller and are bounded by their length: a text
// without its terminator ends at the reply's end, a listing or an upload
// block that announces more than the reply holds is a bad reply (-1).
//
// The target check is an identity check of the controller, never an access
// right: its challenge comes from the system's random source and the four
// answer constants are the setting below (a 32-bit number, most significant
// byte first), PLCCOM_TARGET_CHECK_DEFAULT when it is not set; a controller
// side that shares other constants is matched by setting them.
//
// An upload is written to "<local name>.part" and renamed over the local
// name only when the whole file arrived; a failed upload leaves nothing.
#pragma once

#define PLCCOM_LEGACY_BLOCK 1000
#define PLCCOM_TARGET_CHECK_SECTION "PlcCom"
#define PLCCOM_TARGET_CHECK_KEY "TargetCheckKey"
#define PLCCOM_TARGET_CHECK_DEFAULT 0x5A3CC3A5u
#define PLCCOM_UPLOAD_SUFFIX ".part"
