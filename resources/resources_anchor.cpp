// Gives the resource library one object file of its own; the resources come from qt_add_resources.
namespace tarvex_resources {
int anchor() {
    return 0;
}
} // namespace tarvex_resources
