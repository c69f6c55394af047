// Keeps the model library non-empty while it has no sources of its own.
namespace quillon::model_detail { int linkAnchor = 0; }
