// SPDX-License-Identifier: ISC
/*
 * A test-only stand-in for the Raspberry Pi kernel's /dev/gpiomem, built
 * against Debian's kernel headers, which have no such driver: a character
 * device whose mmap is the GPIO block, for a user who may open it and need
 * not be root. It binds to the node a Raspberry Pi's device tree has,
 *   gpiomem { compatible = "brcm,bcm2835-gpiomem";
 *             reg = <0x7e200000 0x1000>; };
 * and makes "gpiomem" in the class "bcm2835-gpiomem", so that Raspberry Pi
 * OS's own udev rule gives it its group and mode. As there, any offset maps
 * the block's page: the block is all it serves. It claims no region, since
 * the pin controller's driver holds the same one. Each open is logged with
 * the opener's user and groups, for the test.
 * It has no module device table, so no modalias: the host's kbuild tools,
 * made for a 64-bit kernel, misread a 32-bit kernel's table. The test loads
 * it by path before PID 1, where a built-in driver would already be.
 */
#include <linux/cdev.h>
#include <linux/cred.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/sched.h>

static phys_addr_t gpiomem_base;
static dev_t gpiomem_devt;
static struct cdev gpiomem_cdev;
static struct class *gpiomem_class;
static struct device *gpiomem_device;

/* Who opens it, with the groups they open it by, for the test to read in
   the kernel's log. */
static int gpiomem_open(struct inode *inode, struct file *file) {
  const struct cred *cred = current_cred();
  char groups[128] = "";
  int length = 0;
  int i;

  for (i = 0; i < cred->group_info->ngroups; i++)
    length += scnprintf(groups + length, sizeof groups - length, " %u",
                        from_kgid(&init_user_ns, cred->group_info->gid[i]));
  dev_info(gpiomem_device, "opened by %s[%d], uid %u gid %u groups%s\n",
           current->comm, task_pid_nr(current),
           from_kuid(&init_user_ns, cred->euid),
           from_kgid(&init_user_ns, cred->egid), groups);
  return 0;
}

static int gpiomem_mmap(struct file *file, struct vm_area_struct *vma) {
  if (vma->vm_end - vma->vm_start > PAGE_SIZE)
    return -EINVAL;
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  return io_remap_pfn_range(vma, vma->vm_start, gpiomem_base >> PAGE_SHIFT,
                            vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

static const struct file_operations gpiomem_fops = {
    .owner = THIS_MODULE,
    .open = gpiomem_open,
    .mmap = gpiomem_mmap,
};

static int gpiomem_probe(struct platform_device *pdev) {
  struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  int err;

  if (!res || gpiomem_base)
    return -EINVAL;
  gpiomem_base = res->start & PAGE_MASK;
  err = alloc_chrdev_region(&gpiomem_devt, 0, 1, "gpiomem");
  if (err)
    goto out;
  cdev_init(&gpiomem_cdev, &gpiomem_fops);
  err = cdev_add(&gpiomem_cdev, gpiomem_devt, 1);
  if (err)
    goto unregister;
  gpiomem_class = class_create(THIS_MODULE, "bcm2835-gpiomem");
  err = PTR_ERR_OR_ZERO(gpiomem_class);
  if (err)
    goto del;
  gpiomem_device =
      device_create(gpiomem_class, &pdev->dev, gpiomem_devt, NULL, "gpiomem");
  err = PTR_ERR_OR_ZERO(gpiomem_device);
  if (err)
    goto destroy;
  dev_info(&pdev->dev, "/dev/gpiomem maps %pa\n", &gpiomem_base);
  return 0;
destroy:
  class_destroy(gpiomem_class);
del:
  cdev_del(&gpiomem_cdev);
unregister:
  unregister_chrdev_region(gpiomem_devt, 1);
out:
  gpiomem_base = 0;
  return err;
}

static int gpiomem_remove(struct platform_device *pdev) {
  device_destroy(gpiomem_class, gpiomem_devt);
  class_destroy(gpiomem_class);
  cdev_del(&gpiomem_cdev);
  unregister_chrdev_region(gpiomem_devt, 1);
  gpiomem_base = 0;
  return 0;
}

static const struct of_device_id gpiomem_of_match[] = {
    {.compatible = "brcm,bcm2835-gpiomem"}, {}};

static struct platform_driver gpiomem_driver = {
    .probe = gpiomem_probe,
    .remove = gpiomem_remove,
    .driver =
        {
            .name = "gpiomem-test",
            .of_match_table = gpiomem_of_match,
        },
};
module_platform_driver(gpiomem_driver);

MODULE_DESCRIPTION("/dev/gpiomem over the BCM283x GPIO block, for tests");
/* ISC terms, which the GPL admits; the kernel has no name for them alone. */
MODULE_LICENSE("Dual MIT/GPL");
