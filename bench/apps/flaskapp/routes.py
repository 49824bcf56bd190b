"""The application's pages and its JSON API."""

from flask import Blueprint, abort, current_app, jsonify, redirect, render_template, request, url_for

blueprint = Blueprint("stock", __name__)


def _stock():
    return current_app.extensions["stock"]


@blueprint.get("/")
def index():
    items = sorted(_stock().items())
    return render_template("index.html", items=items, total=sum(count for _, count in items))


@blueprint.get("/api/items/<name>")
def item(name):
    if name not in _stock():
        abort(404)
    return jsonify(name=name, count=_stock()[name])


@blueprint.post("/items")
def add_item():
    name = request.form.get("name", "").strip()
    count = request.form.get("count", type=int)
    if not name or count is None or count < 0:
        abort(400)
    _stock()[name] = _stock().get(name, 0) + count
    return redirect(url_for("stock.index"))
