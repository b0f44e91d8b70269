#!/bin/sh
# Sets up the PC's WLAN stand-in below $ZELVORN_ROOT for trying the device's
# WLAN switch by hand: one WLAN interface (GUID below) that sees the workshop
# network "Workshop", and the PC's profiles for it and for the access point
# of the simulated device SERIAL (default 00000001; the simulator's default
# SSID "ZV-<serial>" and pass phrase "zelvorn-<serial>"). Run it before the
# device simulator starts; then connect the PC to the device's access point
# with: zwlan connect "{5a1e0000-0000-4000-8000-000000000001}" ZV-<serial>
#
#   [BUILD=TREE] tools/zwlan/pc-wlan-setup.sh [SERIAL]
# TREE is the build tree whose bin/zwlan it runs: build/ of this checkout by
# default, e.g. BUILD=build-rel for the release tree.
set -eu
: "${ZELVORN_ROOT:?set ZELVORN_ROOT first}"
SERIAL=${1:-00000001}
BIN=${BUILD:-$(dirname "$0")/../../build}/bin
if [ ! -x "$BIN/zwlan" ]; then
  echo "pc-wlan-setup.sh: $BIN/zwlan not found; name the build tree with BUILD=, e.g. BUILD=build-rel" >&2
  exit 1
fi
GUID="{5a1e0000-0000-4000-8000-000000000001}"
mkdir -p "$ZELVORN_ROOT/run/wlan"
cat > "$ZELVORN_ROOT/run/wlan/air.json" <<AIR
{"radio": true, "timing_ms": {"disconnect": 100, "associate": 100, "authenticate": 100},
 "interfaces": [{"guid": "$GUID", "description": "Simulated WLAN"}],
 "networks": [{"ssid": "Workshop", "owner": "workshop"}]}
AIR
profile=$(mktemp)
trap 'rm -f "$profile"' EXIT
for pair in "Workshop:workshop key" "ZV-$SERIAL:zelvorn-$SERIAL"; do
  ssid=${pair%%:*}
  key=${pair#*:}
  cat > "$profile" <<XML
<?xml version="1.0"?>
<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">
<name>$ssid</name><SSIDConfig><SSID><name>$ssid</name></SSID></SSIDConfig>
<connectionType>ESS</connectionType><connectionMode>manual</connectionMode>
<MSM><security><authEncryption><authentication>WPA2PSK</authentication><encryption>AES</encryption>
<useOneX>false</useOneX></authEncryption><sharedKey><keyType>passPhrase</keyType><protected>false</protected>
<keyMaterial>$key</keyMaterial></sharedKey></security></MSM>
</WLANProfile>
XML
  "$BIN/zwlan" set-profile "$GUID" "$profile"
done
echo "PC WLAN interface $GUID: sees \"Workshop\", profiles Workshop and ZV-$SERIAL"
