/*
 * Adds nothing to ViewController; the constructor just passes the parent on.
 */
#include "ContainerViewController.h"

ContainerViewController::ContainerViewController(QObject* parent) : ViewController(parent) {}
