/*
 * Hands the parent to the base controller; the progress bar pointer starts null.
 */
#include "PorgressViewController.h"

PorgressViewController::PorgressViewController(QObject* parent) : ViewController(parent) {}
