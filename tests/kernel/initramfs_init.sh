#!/bin/busybox sh
# The VM's first init: this machine's root, shared read-only over virtio-9p ("hostroot"), becomes
# the lower layer of an overlay on a tmpfs; the writable share for results ("results") is mounted
# at the same path as on this machine, and the unpacked kernel's modules at /lib/modules; then the
# second init (guest_init.sh, on the shared root) takes over. With wuxo.systemd=1 systemd is the
# init instead, booting only basic.target and a unit that runs the second init as a service.
# Its arguments come from the kernel command line: wuxo.init=, wuxo.results=, wuxo.systemd=.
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
        wuxo.systemd=*) systemd="${arg#wuxo.systemd=}" ;;
    esac
done
[ -n "$second_init" ] && [ -n "$results" ] || fail "wuxo.init= and wuxo.results= are needed"

opts=trans=virtio,version=9p2000.L,msize=512000
echo "initramfs: modules in at $(cut -d" " -f1 /proc/uptime) s"
mount -t 9p -o "$opts,ro,cache=loose" hostroot /lower || fail "cannot mount the shared root"
mount -t tmpfs -o size=1536m tmpfs /rw || fail "cannot mount the tmpfs"
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot || fail "cannot mount the overlay"
# A /tmp of the guest's own: the host's holds what its builds left there, which a boot's tmpfiles
# would clear through the overlay.
mount -t tmpfs tmpfs /newroot/tmp || fail "cannot mount /tmp"
mkdir -p "/newroot$results"
mount -t 9p -o "$opts" results "/newroot$results" || fail "cannot mount the results share"
. "/newroot$results/vm.env" || fail "no vm.env in the results share"
mkdir -p /newroot/lib/modules
mount --bind "/newroot$KERNEL_MODULES" /newroot/lib/modules || fail "cannot mount the kernel's modules"
mount --move /dev /newroot/dev
umount /sys /proc
[ "$systemd" = 1 ] || exec switch_root /newroot /bin/bash "$second_init" "$results"

# systemd's boot target: the system's basic services (journald, udevd, tmpfiles, sysusers) and the
# second init, whose end powers the VM off. udev's full coldplug is masked: its module autoloading
# costs ~20 s under emulation, and the second init triggers the SCSI subsystems alone.
units=/newroot/etc/systemd/system
cat > "$units/wuxo-vm.target" <<UNIT
[Unit]
Description=The test VM's command under systemd
Requires=basic.target
Wants=wuxo-vm-command.service
After=basic.target
AllowIsolate=yes
UNIT
cat > "$units/wuxo-vm-command.service" <<UNIT
[Unit]
Description=The test VM's command (results in $results)
Requires=systemd-udevd.service
After=basic.target systemd-udevd.service systemd-journald.service
[Service]
Type=exec
ExecStart=/bin/bash $second_init $results
StandardOutput=journal+console
UNIT
ln -sf wuxo-vm.target "$units/default.target"
# A VM, not the container the host's root was made for: systemd is told no container, and
# maintainer scripts may start services (the container's policy-rc.d forbids it).
rm -f /newroot/.dockerenv /newroot/usr/sbin/policy-rc.d
ln -sf /dev/null "$units/systemd-udev-trigger.service"
# No generator makes a unit this VM needs (no fstab, no getty, no SysV scripts to wrap), and each
# boot and each daemon-reload (a package's postinst does one) would run them all under emulation.
mkdir -p /newroot/etc/systemd/system-generators
for generator in /newroot/usr/lib/systemd/system-generators/*; do
    ln -sf /dev/null "/newroot/etc/systemd/system-generators/${generator##*/}"
done
# The package database in memory, from one file: dpkg reads all of it on every run.
mount -t tmpfs tmpfs /newroot/var/lib/dpkg || fail "cannot mount the package database's tmpfs"
tar -C /newroot/var/lib -xf "/newroot$DPKG_DATABASE" || fail "cannot unpack the package database"
exec switch_root /newroot /lib/systemd/systemd
