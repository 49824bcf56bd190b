"""flaskapp: a small Flask application (a stock list with a page, a JSON API
and a form) that `make bench` builds as a customer would build theirs."""

from flask import Flask


def create_app(items=None):
    app = Flask(__name__)
    app.config.update(SECRET_KEY="bench-only", TESTING=True)
    app.extensions["stock"] = dict(items or {"bolts": 120, "nuts": 300, "washers": 75})
    from .routes import blueprint
    app.register_blueprint(blueprint)
    return app
