#!/bin/sh
# fake_sysfs.sh DIR: a small /sys and /dev under DIR (which exists), with
# the kinds of tty sysfs shows, for the tests of the list of serial ports
# (uartlinkctl list --root DIR, and the Java layer's list):
#   ttyS0    an 8250 on the platform bus, a UART at the port
#   ttyS1    behind the serial core's own port device (Linux 6.5 and later)
#   ttyS3    a spare 8250 port, no UART there (type 0)
#   ttyUSB0  FTDI, with a by-id name; its node mode 0600
#   ttyACM0  CDC ACM, without one
#   tty1     no device behind it
set -eu
cd "$1"
tty() {  # NAME DEVICE [TYPE]
  mkdir -p "sys/class/tty/$1"
  ln -s "../$2" "sys/class/tty/$1/device"
  if [ $# -gt 2 ]; then echo "$3" >"sys/class/tty/$1/type"; fi
}
mkdir -p sys/class/tty sys/devices/platform/serial8250 sys/devices/pnp0/00:01/00:01:0/00:01:0.0 \
  sys/bus/platform/drivers/serial8250 sys/bus/pnp/drivers/serial sys/bus/serial-base/drivers/port \
  sys/bus/platform sys/bus/pnp sys/bus/serial-base sys/bus/usb-serial/drivers/ftdi_sio \
  sys/bus/usb/drivers/cdc_acm sys/devices/usb1/1-1/1-1:1.0/ttyUSB0 sys/devices/usb1/1-2/1-2:1.0 \
  dev/serial/by-id
tty ttyS0 ../../devices/platform/serial8250 4
ln -s ../../bus/platform/drivers/serial8250 sys/devices/platform/serial8250/driver
ln -s ../../bus/platform sys/devices/platform/serial8250/subsystem
tty ttyS1 ../../devices/pnp0/00:01/00:01:0/00:01:0.0 4
ln -s ../../../../bus/serial-base/drivers/port sys/devices/pnp0/00:01/00:01:0/00:01:0.0/driver
ln -s ../../../../bus/serial-base sys/devices/pnp0/00:01/00:01:0/00:01:0.0/subsystem
ln -s ../../../bus/serial-base sys/devices/pnp0/00:01/00:01:0/subsystem
ln -s ../../../bus/pnp/drivers/serial sys/devices/pnp0/00:01/driver
ln -s ../../../bus/pnp sys/devices/pnp0/00:01/subsystem
tty ttyS3 ../../devices/platform/serial8250 0
tty ttyUSB0 ../../devices/usb1/1-1/1-1:1.0/ttyUSB0
ln -s ../../../../../bus/usb-serial/drivers/ftdi_sio sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/driver
ln -s ../../../../../bus/usb-serial sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/subsystem
tty ttyACM0 ../../devices/usb1/1-2/1-2:1.0
ln -s ../../../../bus/usb/drivers/cdc_acm sys/devices/usb1/1-2/1-2:1.0/driver
ln -s ../../../../bus/usb sys/devices/usb1/1-2/1-2:1.0/subsystem
mkdir -p sys/class/tty/tty1
ln -s ../../ttyUSB0 dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
touch dev/ttyS0 dev/ttyS1 dev/ttyUSB0 dev/ttyACM0
chmod -R a+rX .
chmod 0666 dev/ttyS0 dev/ttyS1 dev/ttyACM0
chmod 0600 dev/ttyUSB0
