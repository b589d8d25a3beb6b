#!/bin/bash
# The VM's second init, on this machine's root under the overlay: as the VM's init (PID 1) it
# mounts what a node has and starts udev; run by systemd (the VM's init then) it finds them done.
# Then it runs <results>/command with its output in <results>/output and its exit status in
# <results>/status, and powers off.
results="$1"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if (($$ == 1)); then
    mount -t proc proc /proc
    mount -t sysfs sys /sys
    mount -t devpts devpts /dev/pts 2>/dev/null || { mkdir -p /dev/pts && mount -t devpts devpts /dev/pts; }
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /dev/shm 2>/dev/null || { mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm; }
    hostname kernel-vm
fi
modprobe configfs
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
echo "guest: $(uname -r), $(nproc) processors, up $(cut -d" " -f1 /proc/uptime) s"

# udev: only the SCSI subsystems are triggered (a full trigger costs ~20 s of module autoloading
# under emulation).
if (($$ == 1)); then
    /lib/systemd/systemd-udevd --daemon
    echo "guest: udevd started at $(cut -d" " -f1 /proc/uptime) s"
fi
udevadm trigger --action=add --subsystem-match=scsi --subsystem-match=scsi_generic --subsystem-match=block
udevadm settle --timeout=60
modprobe sg && modprobe sd_mod
echo "guest: udev settled at $(cut -d" " -f1 /proc/uptime) s"

cd "$results"
WUXO_KERNEL_VM=1 bash "$results/command" > "$results/output" 2>&1
echo $? > "$results/status.new"
mv "$results/status.new" "$results/status"
sync
echo o > /proc/sysrq-trigger
sleep 60
