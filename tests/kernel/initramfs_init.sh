#!/bin/busybox sh
# The VM's first init: this machine's root, shared read-only over virtio-9p ("hostroot"), becomes
# the lower layer of an overlay on a tmpfs; the writable share for results ("results") is mounted
# at the same path as on this machine; then the second init (guest_init.sh, on the shared root)
# takes over. Its arguments come from the kernel command line: wuxo.init= and wuxo.results=.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

fail() {
    echo "initramfs: $*"
    echo o > /proc/sysrq-trigger
    sleep 60
}

echo "initramfs: up $(cut -d" " -f1 /proc/uptime) s"
for m in $(cat /modules/order); do
    insmod "/modules/$m" || fail "cannot load $m"
done
for arg in $(cat /proc/cmdline); do
    case "$arg" in
        wuxo.init=*) second_init="${arg#wuxo.init=}" ;;
        wuxo.results=*) results="${arg#wuxo.results=}" ;;
    esac
done
[ -n "$second_init" ] && [ -n "$results" ] || fail "wuxo.init= and wuxo.results= are needed"

opts=trans=virtio,version=9p2000.L,msize=512000
echo "initramfs: modules in at $(cut -d" " -f1 /proc/uptime) s"
mount -t 9p -o "$opts,ro,cache=loose" hostroot /lower || fail "cannot mount the shared root"
mount -t tmpfs -o size=1536m tmpfs /rw || fail "cannot mount the tmpfs"
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot || fail "cannot mount the overlay"
mkdir -p "/newroot$results"
mount -t 9p -o "$opts" results "/newroot$results" || fail "cannot mount the results share"
mount --move /dev /newroot/dev
umount /sys /proc
exec switch_root /newroot /bin/bash "$second_init" "$results"
